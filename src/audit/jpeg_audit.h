// The audit of one JPEG, shared by its two units: the walk of the image
// (jpeg_findings.cpp) and what its marker segments hold (jpeg_segment_findings.cpp).
#ifndef PHOTOMETA_AUDIT_JPEG_AUDIT_H
#define PHOTOMETA_AUDIT_JPEG_AUDIT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/internal.h"
#include "jpeg/segments.h"

namespace photometa::audit {

// One JPEG: the file's own image, one MPF embeds or a thumbnail. Its types
// are nested so that no other unit of the audit meets their names.
struct jpeg_audit {
    static constexpr std::uint64_t segment_data = 4;  // marker and length

    // Extended XMP arrives in pieces sharing one GUID; each names the full
    // length and its own offset.
    struct extended_xmp {
        std::uint32_t full_length = 0;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // offset, length
        // Where each piece and the first segment lie in the image: offsets, not
        // pointers, as the loaded bytes move when more are loaded. Assembled
        // only when all arrived.
        std::vector<std::uint64_t> piece_at;
        std::optional<std::uint64_t> first_at;
        std::uint64_t first_length = 0;
        bool broken = false;
    };

    // One MPF image other than the first: where the MP entry puts it.
    struct mpf_image {
        std::uint64_t offset = 0;  // in the view of the JPEG holding the MPF segment
        std::uint64_t size = 0;
        std::uint32_t number = 0;  // 2, 3, ...
        std::uint32_t type = 0;
    };

    // How a walk of the marker segments ended.
    enum class walk_end : std::uint8_t {
        end_of_image,  // at EOI: `pos` is just after it
        first_scan,    // at the first start of scan, when not asked to read through scans
        no_end,        // the data ran out, or a malformed segment stopped the walk
        needs_more,    // the walk needs the first `needed` bytes loaded
    };

    struct walk_result {
        walk_end how = walk_end::no_end;
        std::uint64_t pos = 0;
        std::uint64_t needed = 0;
    };

    const context& ctx;  // its view is `data`
    byte_view data;      // the loaded bytes of this image, from its SOI
    std::uint64_t size;  // the image's size (all of it is loaded when through scans)
    bool main;           // the file's own image, not one MPF embeds
    std::map<std::string, extended_xmp> extended{};
    std::vector<mpf_image> mpf{};
    std::optional<std::uint64_t> mpf_first_size{};  // the MP entry of the image itself
    std::vector<jpeg_segment> photoshop_group{};    // adjoining APP13 segments not yet read
    jpeg_walk cursor{};
    std::optional<std::uint64_t> pending_scan{};  // a scan the walk stopped at
    int depth = 0;                                // of JPEGs embedded in EXIF data around this one
    std::vector<exif_part> parts{};               // of the EXIF block met last
    std::uint64_t items = 0;  // markers taken (one taken again after a load counts twice)

    // The segment's data: [marker + 4, end), clipped to the view.
    static byte_view segment_payload(byte_view data, const jpeg_segment& seg) noexcept {
        return data.sub(seg.marker + segment_data, std::uint64_t{seg.length} - 2);
    }

    // ---- what a segment holds (jpeg_segments.cpp) ---------------------------

    // One EXIF block. A block joined from several segments is audited as
    // one TIFF structure, its findings placed back in the segments they
    // came from.
    void exif_block() const;
    [[nodiscard]] bool is_photoshop(const jpeg_segment& seg) const noexcept;
    // Photoshop splits its resources over adjoining APP13 segments: they are
    // read as one. Findings of a group lie in the group's bytes.
    void flush_photoshop();
    // The MPF index: the images it names, kept in `mpf` for later.
    void mpf_segment(byte_view payload, const jpeg_segment& seg);
    // One piece of extended XMP, kept until `finish_extended_xmp`.
    void xmp_extension(byte_view payload, const jpeg_segment& seg);
    // An APPn segment, by its identifier.
    void app_segment(const jpeg_segment& seg);
    // Assembles and audits the extended XMP packets, or says why one cannot be.
    void finish_extended_xmp();

    // ---- the image, segment by segment (jpeg_findings.cpp)---------------------------------

    // After a start of scan at `sos` (its FF): the offset of the marker
    // that ends the scan's entropy-coded data, or nullopt when none does.
    std::optional<std::uint64_t> scan_end(std::uint64_t sos) const noexcept;
    // A malformed segment: from its marker to the end of the image, which
    // may lie beyond the loaded bytes.
    void fault(const jpeg_segment& seg, std::string_view why) const;
    // Walks the marker segments, up to the first scan or, `through_scans`,
    // through the entropy-coded data to the end of the image (which needs
    // the whole image loaded).
    // The walk resumes where it stopped: after `needs_more` once more bytes
    // are loaded (the caller points `data` and the context at them), after
    // the first scan when asked to read through the scans.
    walk_result walk(bool through_scans);
    // The images the MPF index names, then what they leave uncovered after
    // the end of the main image (`end`, when known).
    void images_and_trailer(byte_source& src, std::optional<std::uint64_t> end) const;
    // An embedded image, for its metadata: the segments before its first
    // scan, loaded as far as they reach.
    void embedded(byte_source& src, const mpf_image& img) const;
};

}  // namespace photometa::audit

#endif  // PHOTOMETA_AUDIT_JPEG_AUDIT_H
