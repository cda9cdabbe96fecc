// The GIF and JPEG XL checks: the stripper at every level on any block or
// box stream, and the reads of the same bytes. Inputs without the format's
// signature are given one, so the fuzzer spends its time on what follows.
#ifndef PHOTOMETA_FUZZ_GIF_JXL_CHECK_H
#define PHOTOMETA_FUZZ_GIF_JXL_CHECK_H

#include <string>

#include "checks.h"
#include "gif/gif_blocks.h"
#include "jxl/jxl_boxes.h"
#include "tiff/exif_walk.h"

namespace checks {

using strip_fn = photometa::strip_status (*)(photometa::byte_view, photometa::output_sink&, int);

inline strip_result run_strip(strip_fn strip, input data, int level) {
    strip_result r{0, {}};
    photometa::output_sink sink = photometa::memory_sink(r.out);
    r.result = strip(view(data), sink, level) == photometa::strip_status::done ? 0 : -1;
    if (!photometa::sink_flush(sink)) r.result = -2;
    return r;
}

inline bytes with_signature(input raw, bool signed_already, const bytes& signature) {
    if (signed_already) return bytes(raw.begin(), raw.end());
    bytes out = signature;
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

// What a GIF copy must be: a whole block stream up to its trailer, with no
// comment or XMP extension, and only what draws the image at level 3.
inline std::string check_gif_output(const bytes& out, int level) {
    using namespace photometa;
    const byte_view v = view(out);
    gif_start start = gif_blocks(v);
    if (!start.ok) return "no GIF header";
    gif_block b;
    gif_item item;
    while ((item = next_gif_block(start.walk, b)) == gif_item::block) {
        if (b.kind == gif_kind::trailer) break;
        if (b.kind != gif_kind::extension) continue;
        const std::string_view app = gif_app_id(v, b);
        if (b.label == gif_label_comment) return "a comment left";
        if (app == gif_app_xmp) return "an XMP extension left";
        if (level == 3 && b.label != gif_label_graphic_control && app != gif_app_netscape &&
            app != gif_app_icc)
            return "an extension the private level drops";
    }
    if (item == gif_item::malformed) return "the copy's blocks are malformed";
    if (start.walk.pos != out.size()) return "bytes after the trailer";
    return {};
}

// What a JPEG XL copy must be: whole boxes to its end, no Exif at level 0,
// no target in any Exif box at levels 1 and 2, no compressed Exif, and only
// the image's boxes at level 3.
inline std::string check_jxl_output(const bytes& out, int level) {
    using namespace photometa;
    const byte_view v = view(out);
    if (is_jxl_codestream(v)) return {};
    jxl_walk walk{v, out.size(), 0};
    jxl_box b;
    jxl_item item;
    while ((item = next_jxl_box(walk, b)) == jxl_item::box) {
        const bool image = b.type == jxl_signature_box || b.type == jxl_ftyp ||
                           b.type == jxl_level || b.type == jxl_codestream ||
                           b.type == jxl_partial || b.type == jxl_frame_index;
        if (level == 3 && !image) return "a box the private level drops";
        if (b.type == jxl_brotli && brob_inner_type(v, b) == jxl_exif)
            return "a compressed Exif box left";
        if (b.type != jxl_exif) continue;
        if (level == 0) return "an Exif box at level 0";
        const auto tiff = jxl_exif_tiff(v.sub(b.payload(), b.size - b.header));
        if (!tiff) return "an Exif box without its TIFF data";
        if (exif_has_targets(*tiff, level)) return "a target left in an Exif box";
    }
    if (item != jxl_item::end) return "the copy's boxes do not run to its end";
    return {};
}

template <class Output>
std::string check_strips(const bytes& in, strip_fn strip, Output&& check_output, const char* name) {
    for (int level = 0; level <= 3; ++level) {
        const std::string at = std::string(name) + " strip level " + std::to_string(level) + ": ";
        const strip_result r = run_strip(strip, in, level);
        if (r.result == -1) {
            if (!r.out.empty()) return at + "wrote a copy of a refused file";
            continue;
        }
        if (r.result != 0) return at + "result " + std::to_string(r.result);
        if (std::string failure = check_output(r.out, level); !failure.empty()) return at + failure;
        std::uint64_t needed = 0;
        if (level != 3 && photometa::file_has_gps(view(r.out), needed) != 0)
            return at + "the GPS test still answers yes";
        const strip_result again = run_strip(strip, r.out, level);
        if (again.result != 0 || again.out != r.out) return at + "a second strip changes the copy";
    }
    if (std::string failure = check_read(in); !failure.empty()) return failure;
    return check_gps(in);
}

inline std::string check_gif(input raw) {
    const bytes in =
        with_signature(raw, photometa::is_gif(view(raw)), {'G', 'I', 'F', '8', '9', 'a'});
    return check_strips(in, photometa::gif_strip, check_gif_output, "gif");
}

inline std::string check_jxl(input raw) {
    const bytes in = with_signature(raw, photometa::is_jxl(view(raw)),
                                    {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A});
    return check_strips(in, photometa::jxl_strip, check_jxl_output, "jxl");
}

}  // namespace checks

#endif  // PHOTOMETA_FUZZ_GIF_JXL_CHECK_H
