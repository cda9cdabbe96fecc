// The WebP check: the stripper at every level on any chunk stream, and the
// reads of the same bytes. Inputs without a RIFF header are given one whose
// size matches, so the fuzzer spends its time on the chunks.
#ifndef PHOTOMETA_FUZZ_WEBP_CHECK_H
#define PHOTOMETA_FUZZ_WEBP_CHECK_H

#include <string>

#include "checks.h"
#include "tiff/exif_walk.h"
#include "webp/riff_chunks.h"

namespace checks {

inline strip_result run_webp_strip(input data, int level) {
    strip_result r{0, {}};
    photometa::output_sink sink = photometa::memory_sink(r.out);
    r.result = photometa::webp_strip(view(data), sink, level);
    if (!photometa::sink_flush(sink)) r.result = -2;
    return r;
}

inline bytes with_riff_header(input raw) {
    if (photometa::is_webp(view(raw))) return bytes(raw.begin(), raw.end());
    const auto n = static_cast<std::uint32_t>(raw.size() + 4);
    bytes out = {'R',
                 'I',
                 'F',
                 'F',
                 static_cast<std::uint8_t>(n),
                 static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 24),
                 'W',
                 'E',
                 'B',
                 'P'};
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// What a stripped copy must be: a whole container whose RIFF size is its
// own, whose VP8X flags name what it holds, with no target of the level
// left in any EXIF chunk and only the drawing chunks at the private level.
inline std::string check_webp_output(const bytes& out, int level) {
    using namespace photometa;
    const byte_view v = view(out);
    if (!is_webp(v)) return "no RIFF WEBP header";
    riff_walk walk = webp_chunks(v);
    if (walk.end != out.size()) return "RIFF size is not the copy's";
    riff_chunk c;
    riff_item item;
    bool icc = false, exif = false, xmp = false, first = true;
    std::uint8_t flags = 0;
    bool extended = false;
    while ((item = next_riff_chunk(walk, c)) == riff_item::chunk) {
        if (first && c.name == webp_vp8x) {
            extended = true;
            flags = v.u8(c.data_offset());
        }
        first = false;
        icc = icc || c.name == webp_iccp;
        xmp = xmp || c.name == webp_xmp;
        if (c.name != webp_exif) {
            const bool drawing = c.name == webp_vp8x || c.name == webp_vp8 || c.name == webp_vp8l ||
                                 c.name == webp_alph || c.name == webp_anim ||
                                 c.name == webp_anmf || c.name == webp_iccp;
            if (level == 3 && !drawing) return "a chunk the private level drops";
            continue;
        }
        exif = true;
        const byte_view tiff = exif_chunk_tiff(v.sub(c.data_offset(), c.size));
        if (level == 0) return "an EXIF chunk at level 0";
        if (level == 3 && c.size != 26) return "more than the orientation at the private level";
        if ((level == 1 || level == 2) && exif_has_targets(tiff, level))
            return "a target left in an EXIF chunk";
    }
    if (item != riff_item::end) return "the copy's chunks do not end with the RIFF size";
    if (extended) {
        if (((flags & vp8x_icc) != 0) != icc) return "the ICC flag is wrong";
        if (((flags & vp8x_exif) != 0) != exif) return "the EXIF flag is wrong";
        if (((flags & vp8x_xmp) != 0) != xmp) return "the XMP flag is wrong";
    }
    std::uint64_t needed = 0;
    if (file_has_gps(v, needed) != 0) return "the GPS test still answers yes";
    return {};
}

inline std::string check_webp(input raw) {
    const bytes in = with_riff_header(raw);
    for (int level = 0; level <= 3; ++level) {
        const std::string at = "webp strip level " + std::to_string(level) + ": ";
        const strip_result r = run_webp_strip(in, level);
        if (r.result == -1) {
            if (!r.out.empty()) return at + "wrote a copy of a refused file";
            continue;
        }
        if (r.result != 0) return at + "result " + std::to_string(r.result);
        if (std::string failure = check_webp_output(r.out, level); !failure.empty())
            return at + failure;
        if ((level == 1 || level == 2) && r.out.size() != in.size())
            return at + "the copy's size differs";
        const strip_result again = run_webp_strip(r.out, level);
        if (again.result != 0 || again.out != r.out) return at + "a second strip changes the copy";
    }
    if (std::string failure = check_read(in); !failure.empty()) return failure;
    return check_gps(in);
}

}  // namespace checks

#endif  // PHOTOMETA_FUZZ_WEBP_CHECK_H
