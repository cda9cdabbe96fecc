// The WebP stripper. Level 0 drops every EXIF chunk; levels 1 and 2 blank
// the TIFF data inside each EXIF chunk in place, so every chunk keeps its
// size; level 3 keeps the image, animation, alpha and ICC profile chunks
// only, and an EXIF chunk of the orientation alone when it turns the image.
// The VP8X flags and the RIFF size are written for what the copy holds.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <vector>

#include "../exif_walk.h"
#include "riff_chunks.h"

namespace photometa {

namespace {

constexpr int level_private = 3;

// The copy as it will be written: ranges of the source and bytes made here,
// in order. Planned whole before anything is written, so a malformed
// container writes nothing.
struct webp_plan {
    struct piece {
        bool made = false;  // from `bytes`, else a range of the source
        std::uint64_t off = 0;
        std::uint64_t len = 0;
    };
    std::vector<piece> pieces;
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;  // of every piece together

    void source(std::uint64_t off, std::uint64_t len) {
        pieces.push_back({false, off, len});
        size += len;
    }
    void made(std::span<const std::uint8_t> b) {
        pieces.push_back({true, bytes.size(), b.size()});
        bytes.insert(bytes.end(), b.begin(), b.end());
        size += b.size();
    }
    void chunk_header(std::uint32_t name, std::uint64_t data_size) {
        std::array<std::uint8_t, riff_chunk_header> h{};
        put_name(h.data(), name);
        put_le32(h.data() + 4, static_cast<std::uint32_t>(data_size));
        made(h);
    }
    static void put_name(std::uint8_t* p, std::uint32_t name) noexcept {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(name >> (24 - 8 * i));
    }
    static void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
};

// The file being stripped: its loaded head, and the rest through `fd`.
struct webp_source {
    byte_view loaded;
    std::uint64_t size = 0;
    int fd = -1;

    // Bytes [off, off + n) of the file into `dst`.
    bool read(std::uint64_t off, std::uint64_t n, std::uint8_t* dst) const noexcept {
        if (loaded.contains(off, n)) {
            std::copy(loaded.at(off), loaded.at(off + n), dst);
            return true;
        }
        if (fd < 0 || off > size || n > size - off) return false;
        std::uint64_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, dst + got, static_cast<std::size_t>(n - got),
                                      static_cast<off_t>(off + got));
            if (r <= 0) return false;
            got += static_cast<std::uint64_t>(r);
        }
        return true;
    }
    // A chunk's data, without its pad byte.
    std::optional<std::vector<std::uint8_t>> data_of(const riff_chunk& c) const {
        std::vector<std::uint8_t> d(c.size);
        if (!read(c.data_offset(), c.size, d.data())) return std::nullopt;
        return d;
    }
};

// The walk's next chunk, its header read from the file where it lies beyond
// the loaded bytes; a failed read counts as malformed.
riff_item next_chunk(const webp_source& src, riff_walk& walk, riff_chunk& c) noexcept {
    const riff_item item = next_riff_chunk(walk, c);
    if (item != riff_item::not_loaded) return item;
    std::uint8_t header[riff_chunk_header];
    if (!src.read(walk.pos, riff_chunk_header, header)) return riff_item::malformed;
    return take_riff_chunk(walk, header, c);
}

// The kinds of chunk level 3 keeps: what draws the image.
bool is_image_chunk(std::uint32_t name) noexcept {
    return name == webp_vp8 || name == webp_vp8l || name == webp_alph || name == webp_anim ||
           name == webp_anmf || name == webp_iccp;
}

// The orientation level 3 keeps: from the first EXIF chunk, as readers take it.
// Nullopt when it cannot be read.
std::optional<std::uint16_t> turning_orientation(const webp_source& src,
                                                 const std::vector<riff_chunk>& chunks) {
    for (const riff_chunk& c : chunks) {
        if (c.name != webp_exif) continue;
        const auto data = src.data_of(c);
        if (!data) return std::nullopt;
        exif_data rec{};
        const bool read = parse_tiff(exif_chunk_tiff(view_of(*data)), rec) == 0;
        if (read && rec.has_orientation && rec.orientation >= 2 && rec.orientation <= 8)
            return static_cast<std::uint16_t>(rec.orientation);
        return 1;
    }
    return 1;
}

// An ANMF chunk at level 3: its frame data without the chunks that do not
// draw it. False when the frame data is malformed.
bool plan_frame(const webp_source& src, const riff_chunk& frame, webp_plan& plan) {
    if (frame.size < anmf_header_size) return false;
    riff_walk walk{src.loaded, frame.data_offset() + anmf_header_size,
                   frame.data_offset() + frame.size};
    std::vector<riff_chunk> kept;
    bool dropped = false;
    riff_chunk c;
    riff_item item;
    while ((item = next_chunk(src, walk, c)) == riff_item::chunk) {
        if (c.name == webp_alph || c.name == webp_vp8 || c.name == webp_vp8l) {
            kept.push_back(c);
        } else {
            dropped = true;
        }
    }
    if (item != riff_item::end) return false;
    if (!dropped) {
        plan.source(frame.offset, frame.end() - frame.offset);
        return true;
    }
    std::uint64_t size = anmf_header_size;
    for (const riff_chunk& k : kept) size += k.end() - k.offset;
    plan.chunk_header(webp_anmf, size);
    plan.source(frame.data_offset(), anmf_header_size);
    for (const riff_chunk& k : kept) plan.source(k.offset, k.end() - k.offset);
    return true;
}

// An EXIF chunk at level 1 or 2: its data blanked in a copy of its own.
bool plan_blanked_exif(const webp_source& src, const riff_chunk& c, int level, webp_plan& plan) {
    auto data = src.data_of(c);
    if (!data) return false;
    std::vector<std::uint8_t>& copy = *data;
    const byte_view tiff = exif_chunk_tiff(view_of(copy));
    const std::uint64_t start = c.size - tiff.size;
    if (!blank_exif_tiff(std::span(copy).subspan(start, tiff.size), level)) return false;
    plan.source(c.offset, riff_chunk_header);
    plan.made(copy);
    if (c.size % 2 != 0) plan.source(c.end() - 1, 1);  // the pad byte
    return true;
}

int strip(const webp_source& src, output_sink& out, int level) {
    const byte_view data = src.loaded;
    if (!is_webp(data)) return -1;
    riff_walk walk = webp_chunks(data);
    // The RIFF size says where the file ends; any other end is a damaged
    // or appended-to file, which a copy would misrepresent.
    if (walk.end != src.size || walk.end % 2 != 0) return -1;
    std::vector<riff_chunk> chunks;
    riff_chunk c;
    riff_item item;
    while ((item = next_chunk(src, walk, c)) == riff_item::chunk) chunks.push_back(c);
    if (item != riff_item::end) return -1;
    const bool extended = !chunks.empty() && chunks.front().name == webp_vp8x;
    if (extended && chunks.front().size < vp8x_size) return -1;

    const auto turned =
        level == level_private ? turning_orientation(src, chunks) : std::uint16_t{1};
    if (!turned) return -1;
    const std::uint16_t orientation = *turned;
    // A simple-format file has no flags to announce a new EXIF chunk with.
    if (orientation != 1 && !extended) return -1;

    webp_plan plan;
    bool icc = false, exif = false, xmp = false;
    for (std::size_t i = extended ? 1 : 0; i < chunks.size(); ++i) {
        const riff_chunk& k = chunks[i];
        const bool keep = level == strip_all       ? k.name != webp_exif
                          : level == level_private ? is_image_chunk(k.name)
                                                   : true;
        if (!keep) continue;
        icc = icc || k.name == webp_iccp;
        exif = exif || k.name == webp_exif;
        xmp = xmp || k.name == webp_xmp;
        if (level == level_private && k.name == webp_anmf) {
            if (!plan_frame(src, k, plan)) return -1;
        } else if (k.name == webp_exif) {
            if (!plan_blanked_exif(src, k, level, plan)) return -1;
        } else {
            plan.source(k.offset, k.end() - k.offset);
        }
    }
    if (orientation != 1) {
        const auto o = static_cast<std::uint8_t>(orientation);
        // TIFF data of IFD0 with the one entry Orientation (SHORT, 1), no next IFD.
        const std::uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                     0,   1,   0,  0, 0, o, 0, 0, 0, 0, 0,    0,    0};
        plan.chunk_header(webp_exif, sizeof tiff);
        plan.made(tiff);
        exif = true;
    }

    std::array<std::uint8_t, riff_header_size + riff_chunk_header + 1> head{};
    std::size_t head_len = riff_header_size;
    const std::uint64_t vp8x_len = extended ? chunks.front().end() - chunks.front().offset : 0;
    const std::uint64_t riff_size = 4 + vp8x_len + plan.size;
    if (riff_size > UINT32_MAX) return -1;
    webp_plan::put_name(head.data(), fourcc("RIFF"));
    webp_plan::put_le32(head.data() + 4, static_cast<std::uint32_t>(riff_size));
    webp_plan::put_name(head.data() + 8, fourcc("WEBP"));
    if (extended) {
        const riff_chunk& x = chunks.front();
        if (!src.read(x.offset, riff_chunk_header + 1, head.data() + head_len)) return -1;
        head_len += riff_chunk_header;
        const auto others =
            static_cast<std::uint8_t>(head[head_len] & ~(vp8x_icc | vp8x_exif | vp8x_xmp));
        head[head_len++] = static_cast<std::uint8_t>(others | (icc ? vp8x_icc : 0) |
                                                     (exif ? vp8x_exif : 0) | (xmp ? vp8x_xmp : 0));
    }
    sink_write(out, std::span(head).first(head_len));
    if (extended) sink_write_source(out, data, chunks.front().data_offset() + 1, vp8x_len - 9);
    for (const webp_plan::piece& p : plan.pieces) {
        if (p.made) {
            sink_write(out, std::span(plan.bytes).subspan(p.off, p.len));
        } else {
            sink_write_source(out, data, p.off, p.len);
        }
    }
    return 0;
}

}  // namespace

int webp_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out, int level) noexcept {
    if (level < strip_all || level > level_private) return -1;
    try {
        return strip({loaded, size, fd}, out, level);
    } catch (...) {  // an exhausted heap
        return -1;
    }
}

int webp_strip(byte_view data, output_sink& out, int level) noexcept {
    return webp_strip(data, data.size, -1, out, level);
}

}  // namespace photometa
