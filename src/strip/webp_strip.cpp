// The WebP stripper. Level 0 drops every EXIF chunk; levels 1 and 2 blank
// the TIFF data inside each EXIF chunk in place, so every chunk keeps its
// size; level 3 keeps the image, animation, alpha and ICC profile chunks
// only, and an EXIF chunk of the orientation alone when it turns the image.
// The VP8X flags and the RIFF size are written for what the copy holds.
//
// Two walks over the chunk headers: the first proves the container whole
// and measures the copy (its size goes in the RIFF header), the second
// writes it. Memory stays small whatever the chunk count: headers beyond the
// loaded head are read in blocks, kept chunks go out as ranges of the
// source, and only one EXIF chunk at a time is held.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "io/rw.h"
#include "strip/private.h"
#include "strip/strip.h"
#include "tiff/exif_walk.h"
#include "tiff/tiff.h"
#include "webp/riff_chunks.h"

namespace photometa {

namespace {

// Writes bytes [off, off + n) of the file: from the block of headers when
// it holds them (a run of small chunks beyond the loaded bytes), else as a
// range of the source.
void write_range(const webp_source& src, output_sink& out, std::uint64_t off,
                 std::uint64_t n) noexcept {
    if (n == 0) return;
    const std::uint8_t* b = src.loaded.contains(off, n) ? nullptr : src.in_block(off, n);
    if (b != nullptr) {
        sink_write(out, {b, static_cast<std::size_t>(n)});
    } else {
        sink_write_source(out, src.loaded, off, n);
    }
}

void put_name(std::uint8_t* p, std::uint32_t name) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(name >> (24 - 8 * i));
}

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_chunk_header(output_sink& out, std::uint32_t name, std::uint64_t data_size) noexcept {
    std::array<std::uint8_t, riff_chunk_header> h{};
    put_name(h.data(), name);
    put_le32(h.data() + 4, static_cast<std::uint32_t>(data_size));
    sink_write(out, h);
}

bool is_frame_chunk(std::uint32_t name) noexcept {
    return name == webp_alph || name == webp_vp8 || name == webp_vp8l;
}

// The kinds of chunk level 3 keeps: what draws the image.
bool is_image_chunk(std::uint32_t name) noexcept {
    return is_frame_chunk(name) || name == webp_anim || name == webp_anmf || name == webp_iccp;
}

bool kept_at(int level, std::uint32_t name) noexcept {
    if (level == strip_all) return name != webp_exif;
    if (level == strip_private) return is_image_chunk(name);
    return true;
}

// An ANMF chunk at level 3: its frame data without the chunks that do not
// draw it. Measures it (`out` null) or writes it; false when the frame data
// is malformed or cannot be read.
bool frame(webp_source& src, const riff_chunk& f, std::uint64_t& size, output_sink* out) {
    if (f.size < anmf_header_size) return false;
    const std::uint64_t first = f.data_offset() + anmf_header_size;
    const riff_walk start{src.loaded, first, f.data_offset() + f.size};
    std::uint64_t kept = anmf_header_size;
    bool dropped = false;
    riff_walk walk = start;
    riff_chunk c;
    riff_item item;
    while ((item = next_chunk(src, walk, c)) == riff_item::chunk) {
        if (is_frame_chunk(c.name)) {
            kept += c.end() - c.offset;
        } else {
            dropped = true;
        }
    }
    if (item != riff_item::end) return false;
    size = dropped ? riff_chunk_header + kept : f.end() - f.offset;
    if (out == nullptr) return true;
    if (!dropped) {
        write_range(src, *out, f.offset, f.end() - f.offset);
        return true;
    }
    write_chunk_header(*out, webp_anmf, kept);
    write_range(src, *out, f.data_offset(), anmf_header_size);
    walk = start;
    while (next_chunk(src, walk, c) == riff_item::chunk) {
        if (is_frame_chunk(c.name)) write_range(src, *out, c.offset, c.end() - c.offset);
    }
    return true;
}

// An EXIF chunk at level 1 or 2: its data blanked in a copy of its own.
strip_status write_blanked_exif(const webp_source& src, const riff_chunk& c, int level,
                                output_sink& out) {
    auto data = src.data_of(c);
    if (!data) return strip_status::unreadable;
    const byte_view tiff = exif_chunk_tiff(view_of(*data));
    const std::uint64_t start = c.size - tiff.size;
    if (!blank_exif_tiff(std::span(*data).subspan(start, tiff.size), level))
        return strip_status::no_memory;
    write_range(src, out, c.offset, riff_chunk_header);
    sink_write(out, *data);
    if (c.size % 2 != 0) write_range(src, out, c.end() - 1, 1);  // the pad byte
    return strip_status::done;
}

// The orientation level 3 keeps: from the first EXIF chunk, as readers take
// it. Nullopt when it cannot be read.
std::optional<std::uint16_t> turning_orientation(const webp_source& src, const riff_chunk& c) {
    const auto data = src.data_of(c);
    if (!data) return std::nullopt;
    const shown_exif shown = exif_that_shows(exif_chunk_tiff(view_of(*data)), true);
    return shown.orientation != 0 ? shown.orientation : std::uint16_t{1};
}

// What the first walk learns.
struct measured {
    std::optional<riff_chunk> vp8x;        // the first chunk, when it is VP8X
    std::optional<riff_chunk> first_exif;  // where readers take the EXIF data from
    std::uint64_t size = 0;                // of the kept chunks after the VP8X chunk
    bool icc = false, exif = false, xmp = false;
};

std::optional<measured> measure(webp_source& src, int level) {
    measured m;
    riff_walk walk = webp_chunks(src.loaded);
    riff_chunk c;
    riff_item item;
    bool first = true;
    while ((item = next_chunk(src, walk, c)) == riff_item::chunk) {
        if (first && c.name == webp_vp8x) {
            if (c.size < vp8x_size) return std::nullopt;
            m.vp8x = c;
            first = false;
            continue;
        }
        first = false;
        // Out of place, it would become the first chunk once the chunks before
        // it are dropped, and the copy would read differently from the input.
        if (c.name == webp_vp8x) return std::nullopt;
        if (c.name == webp_exif && !m.first_exif) m.first_exif = c;
        if (!kept_at(level, c.name)) continue;
        m.icc = m.icc || c.name == webp_iccp;
        m.exif = m.exif || c.name == webp_exif;
        m.xmp = m.xmp || c.name == webp_xmp;
        std::uint64_t size = c.end() - c.offset;
        if (level == strip_private && c.name == webp_anmf && !frame(src, c, size, nullptr))
            return std::nullopt;
        m.size += size;
    }
    if (item != riff_item::end) return std::nullopt;
    return m;
}

strip_status strip(webp_source& src, output_sink& out, int level) {
    if (!is_webp(src.loaded)) return strip_status::malformed;
    // The RIFF size says where the file ends; any other end is a damaged
    // or appended-to file, which a copy would misrepresent.
    if (webp_chunks(src.loaded).end != src.size || src.size % 2 != 0)
        return strip_status::malformed;
    auto m = measure(src, level);
    if (!m) return strip_status::malformed;

    std::uint16_t orientation = 1;
    if (level == strip_private && m->first_exif) {
        const auto turned = turning_orientation(src, *m->first_exif);
        if (!turned) return strip_status::malformed;
        orientation = *turned;
    }
    // A simple-format file has no flags to announce a new EXIF chunk with.
    if (orientation != 1 && !m->vp8x) return strip_status::malformed;
    // TIFF data of IFD0 with the one entry Orientation (SHORT, 1), no next IFD.
    const auto o = static_cast<std::uint8_t>(orientation);
    const std::uint8_t minimal_tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                         0,   1,   0,  0, 0, o, 0, 0, 0, 0, 0,    0,    0};
    if (orientation != 1) {
        m->size += riff_chunk_header + sizeof minimal_tiff;
        m->exif = true;
    }

    const std::uint64_t vp8x_len = m->vp8x ? m->vp8x->end() - m->vp8x->offset : 0;
    const std::uint64_t riff_size = 4 + vp8x_len + m->size;
    if (riff_size > UINT32_MAX) return strip_status::malformed;
    std::array<std::uint8_t, riff_header_size + riff_chunk_header + 1> head{};
    std::size_t head_len = riff_header_size;
    put_name(head.data(), fourcc("RIFF"));
    put_le32(head.data() + 4, static_cast<std::uint32_t>(riff_size));
    put_name(head.data() + 8, fourcc("WEBP"));
    if (m->vp8x) {
        if (!src.read(m->vp8x->offset, riff_chunk_header + 1, head.data() + head_len))
            return strip_status::unreadable;
        head_len += riff_chunk_header;
        const auto others =
            static_cast<std::uint8_t>(head[head_len] & ~(vp8x_icc | vp8x_exif | vp8x_xmp));
        head[head_len++] = static_cast<std::uint8_t>(
            others | (m->icc ? vp8x_icc : 0) | (m->exif ? vp8x_exif : 0) | (m->xmp ? vp8x_xmp : 0));
    }
    sink_write(out, std::span(head).first(head_len));
    if (m->vp8x) sink_write_source(out, src.loaded, m->vp8x->data_offset() + 1, vp8x_len - 9);

    riff_walk walk = webp_chunks(src.loaded);
    if (m->vp8x) walk.pos = m->vp8x->end();
    // Chunks copied as they are go out in runs of adjoining ones.
    std::uint64_t run_from = walk.pos, run_to = walk.pos;
    const auto flush = [&] {
        write_range(src, out, run_from, run_to - run_from);
        run_from = run_to;
    };
    riff_chunk c;
    while (next_chunk(src, walk, c) == riff_item::chunk) {
        if (!kept_at(level, c.name)) {
            flush();
            run_from = run_to = c.end();
            continue;
        }
        // An EXIF chunk too short for a TIFF header holds nothing to blank.
        const bool changes =
            c.name == webp_exif ? c.size >= 8 : level == strip_private && c.name == webp_anmf;
        if (!changes) {
            run_to = c.end();
            continue;
        }
        flush();
        std::uint64_t size = 0;
        if (c.name == webp_anmf) {
            // The measure walked the frame already: only a read can fail now.
            if (!frame(src, c, size, &out)) return strip_status::unreadable;
        } else if (const strip_status s = write_blanked_exif(src, c, level, out);
                   s != strip_status::done) {
            return s;
        }
        run_from = run_to = c.end();
    }
    flush();
    if (orientation != 1) {
        write_chunk_header(out, webp_exif, sizeof minimal_tiff);
        sink_write(out, minimal_tiff);
    }
    return strip_status::done;
}

}  // namespace

strip_status webp_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
                        int level) noexcept {
    if (!level_named(level)) return strip_status::bad_level;
    try {
        webp_source src{loaded, size, fd};
        return strip(src, out, level);
    } catch (...) {  // an exhausted heap
        return strip_status::no_memory;
    }
}

}  // namespace photometa
