// Shared by the audit's units: where findings go, and the text helpers that
// keep every value short and valid UTF-8.
#ifndef PHOTOMETA_AUDIT_INTERNAL_H
#define PHOTOMETA_AUDIT_INTERNAL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit.h"
#include "io/file.h"
#include "tiff/tiff.h"

namespace photometa::audit {

inline constexpr std::size_t max_value_bytes = 100;

// Where the audit takes its bytes from: a whole file in memory, or an open
// file of which a head is loaded and other ranges are read when asked for.
// Views it gives stay valid as long as the source.
class byte_source {
   public:
    explicit byte_source(byte_view whole) noexcept : whole_(whole) {}
    explicit byte_source(loaded_file& file) noexcept : file_(&file) {}

    [[nodiscard]] std::uint64_t size() const noexcept { return file_ ? file_->size : whole_.size; }
    // The loaded first bytes (all of them in memory).
    [[nodiscard]] byte_view head() const noexcept { return file_ ? file_->view() : whole_; }
    // Loads at least the first `n` bytes into the head; false when a read fails.
    bool load_head(std::uint64_t n) noexcept;
    // Bytes [off, off + n) clipped to the file; shorter when a read fails,
    // which `read_failed` then says, so that the audit never passes over
    // what it could not read. A view read from the file stays valid until
    // the next `get` or `release`.
    byte_view get(std::uint64_t off, std::uint64_t n);
    [[nodiscard]] bool read_failed() const noexcept { return read_failed_; }
    [[nodiscard]] int fd() const noexcept { return file_ ? file_->fd.fd : -1; }
    // Frees what `get` read beyond the head: its views are no longer used.
    void release() noexcept {
        window_.clear();
        window_.shrink_to_fit();
    }

   private:
    byte_view whole_;
    loaded_file* file_ = nullptr;
    static constexpr std::uint64_t window_block = 64 * 1024;
    std::vector<std::uint8_t> window_;  // bytes read beyond the head, from window_off_
    std::uint64_t window_off_ = 0;
    bool read_failed_ = false;
};

// The findings so far. A file can repeat a source without end (millions of
// comment segments), so each source keeps at most `max_per_source` findings
// of a category; the rest are counted and given as one finding at the end,
// of the same category, so no category is ever lost.
class finding_list {
   public:
    static constexpr std::uint32_t max_per_source = 256;

    void push(audit_finding f);
    // Whether a finding of this source and category would be kept; when not,
    // `count_dropped` counts it without building it.
    [[nodiscard]] bool wanted(std::string_view prefix, std::string_view source,
                              audit_category category) const;
    void count_dropped(std::string_view prefix, std::string_view source, audit_category category,
                       std::uint64_t offset, std::uint64_t length);
    // Takes another list's findings and counts, as if pushed here.
    void merge(finding_list&& other);
    void clear() noexcept;
    // The findings, then one per source and category past the limit.
    std::vector<audit_finding> finish() &&;

   private:
    struct dropped {
        std::uint64_t count = 0;
        std::uint64_t first = 0;
        std::uint64_t end = 0;
    };
    using key = std::pair<std::string, audit_category>;
    std::vector<audit_finding> items_;
    std::map<key, std::uint32_t> kept_;
    std::map<key, dropped> dropped_;
    std::optional<key> last_full_;     // the source met last past its limit
    dropped* last_dropped_ = nullptr;  // its count (map nodes do not move)

    [[nodiscard]] bool is_last_full(std::string_view prefix, std::string_view source,
                                    audit_category category) const noexcept;
    static void note_dropped(dropped& d, std::uint64_t offset, std::uint64_t length) noexcept;
};

// Where the findings of one image go. `file` holds the bytes the units'
// pointers point into, `base` is where they begin in the file and `total`
// the file's size, so a finding's place is `base` plus its distance from
// `file.data`. `prefix` names an embedded image ("MPF image 2 ").
struct context {
    byte_view file;
    std::uint64_t base = 0;
    std::uint64_t total = 0;
    finding_list* out = nullptr;
    std::string prefix;

    void add(audit_category category, std::string_view source, std::string name, std::string value,
             const std::uint8_t* at, std::uint64_t length) const;
    // The same at an offset of the file.
    void add_at(audit_category category, std::string_view source, std::string name,
                std::string value, std::uint64_t offset, std::uint64_t length,
                bool unreadable = false) const;
    void unreadable(audit_category category, std::string_view source, std::string name,
                    std::string_view why, const std::uint8_t* at, std::uint64_t length) const;
    // For sources that repeat: whether a finding would be kept, and the
    // count of one that would not, placed as `add` places it.
    [[nodiscard]] bool wanted(audit_category category, std::string_view source) const;
    void count(audit_category category, std::string_view source, const std::uint8_t* at,
               std::uint64_t length) const;
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> place(
        const std::uint8_t* at, std::uint64_t length) const noexcept;
};

// Bytes as a short display text: valid UTF-8 kept, other bytes read as
// Latin-1, control bytes as spaces, runs of spaces as one, trimmed, and cut
// at a character boundary after `cap` bytes with an ellipsis. Stops at a NUL
// when `stop_at_nul`.
std::string display_text(const std::uint8_t* p, std::uint64_t n, bool stop_at_nul = true,
                         std::size_t cap = max_value_bytes);
std::string size_text(std::uint64_t n);

// Runs `audit` on bytes that are not the file's own (inflated, decoded) and
// places its findings on the part of the file they came from, `ctx.file`.
template <class Audit>
void on_assembled(const context& ctx, byte_view bytes, Audit&& audit) {
    finding_list found;
    const context inner{bytes, 0, ctx.total, &found, ctx.prefix};
    audit(inner, bytes);
    for (audit_finding& f : std::move(found).finish()) {
        f.offset = ctx.base;
        f.length = ctx.file.size;
        ctx.out->push(std::move(f));
    }
}

// What a metadata name means whatever namespace or box holds it, by its
// words ("GPSLatitude", "CiAdrCity", "location", "make"): readers show any
// property, and a city is a city under any prefix. Names of no known
// meaning give nullopt.
std::optional<audit_category> name_meaning(std::string_view name);

// ---- the units -------------------------------------------------------------

// How deep JPEGs embedded in EXIF data (thumbnails in thumbnails) are read.
inline constexpr int max_embedded_depth = 3;

// A TIFF structure (EXIF data): every directory the reader's-eye walk
// reaches, named "IFD0", "ExifIFD", "GPS", "InteropIFD", "IFD1", "IFD2", ...,
// "SubIFD", and the JPEGs they embed. `source` starts every finding's
// source ("EXIF" gives "EXIF IFD0", "EXIF GPS", ...). `depth` counts the
// embedded JPEGs around this data.
void audit_tiff(const context& ctx, byte_view tiff, std::string_view source, int depth = 0);

// A JPEG embedded in the bytes of `ctx` (a thumbnail): its segments before
// the first scan, each finding's source prefixed with `prefix` ("thumbnail ").
void audit_embedded_jpeg(const context& ctx, byte_view jpeg, std::string_view prefix, int depth);
// The JPEG audit of the whole source (jpeg_findings.cpp).
void audit_jpeg(byte_source& src, finding_list& out);

// One XMP packet. `at`/`length` is where it lies in the file (its segment
// or chunk), `kind` is "packet" or "extended packet".
void audit_xmp(const context& ctx, byte_view packet, std::string_view source, std::string_view kind,
               const std::uint8_t* at, std::uint64_t length);

// Photoshop image resources (the data of an APP13 "Photoshop 3.0" segment
// after its identifier), IPTC-IIM datasets among them. `depth` counts the
// blocks around these that hold one another (EXIF in Photoshop in EXIF).
void audit_photoshop(const context& ctx, byte_view resources, int depth = 0);
void audit_iptc(const context& ctx, byte_view iim);

// A Canon CIFF block (from its byte-order mark): make, model, owner, serial
// number and time, under the source "CIFF".
bool is_ciff(byte_view data) noexcept;
void audit_ciff(const context& ctx, byte_view block);

// The metadata of one movie box (moov, udta, meta or uuid), whose whole
// bytes `box_bytes` lie in `ctx.file`: findings under `source` and the path
// of boxes to the entry ("trailer video moov/udta").
void audit_movie_box(const context& ctx, byte_view box_bytes, std::string_view source);
// A movie's top-level boxes in [begin, end) of the source, those that may
// hold metadata read and audited; headers are read where they lie.
void audit_movie(const context& ctx, byte_source& src, std::uint64_t begin, std::uint64_t end,
                 std::string_view source);

// A whole PNG file; `ctx` gives the prefix, the output and the file's size.
void audit_png(const context& ctx, byte_source& source);
// A whole WebP file, the same way.
void audit_webp(const context& ctx, byte_source& source);
// A whole HEIF or AVIF file, the same way; `meta` is loaded into the head.
void audit_heif(const context& ctx, byte_source& source);
// A whole GIF file and a whole JPEG XL file, the same way.
void audit_gif(const context& ctx, byte_source& source);
void audit_jxl(const context& ctx, byte_source& source);

}  // namespace photometa::audit

#endif  // PHOTOMETA_AUDIT_INTERNAL_H
