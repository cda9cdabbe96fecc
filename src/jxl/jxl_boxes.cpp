// The JPEG XL box walk, the reads' Exif box and the inflater of `brob`.
#include "jxl/jxl_boxes.h"

#include <brotli/decode.h>

#include <cstring>
#include <memory>
#include <new>

namespace photometa {

jxl_item next_jxl_box_slow(jxl_walk& walk, jxl_box& box) noexcept {
    switch (heif::read_box(walk.data, walk.pos, walk.size, true, box)) {
        case heif::box_read::ok: break;
        case heif::box_read::beyond: return jxl_item::not_loaded;
        case heif::box_read::malformed: return jxl_item::malformed;
    }
    walk.pos = box.end();
    return jxl_item::box;
}

std::uint32_t brob_inner_type(const byte_view& data, const jxl_box& box) noexcept {
    if (box.size - box.header < 4 || !data.contains(box.payload(), 4)) return 0;
    return data.u32(box.payload(), true);
}

inflate_result brotli_inflate(byte_view compressed, std::uint64_t cap,
                              std::vector<std::uint8_t>& out) noexcept {
    struct decoder_free {
        void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
    };
    const std::unique_ptr<BrotliDecoderState, decoder_free> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return inflate_result::no_memory;
    out.clear();
    constexpr std::size_t step = 64 * 1024;
    std::size_t in_left = static_cast<std::size_t>(compressed.size);
    const std::uint8_t* in = compressed.data;
    try {
        for (;;) {
            // Never more room than the cap leaves, plus one byte to tell
            // a stream that ends there from one that goes on.
            const std::uint64_t room = cap + 1 - out.size();
            const std::size_t grow = static_cast<std::size_t>(room < step ? room : step);
            const std::size_t had = out.size();
            out.resize(had + grow);
            std::size_t out_left = grow;
            std::uint8_t* next = out.data() + had;
            const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &in_left, &in,
                                                                        &out_left, &next, nullptr);
            out.resize(had + grow - out_left);
            if (out.size() > cap) return inflate_result::too_large;
            if (r == BROTLI_DECODER_RESULT_SUCCESS) return inflate_result::ok;
            if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return inflate_result::corrupt;
        }
    } catch (const std::bad_alloc&) {
        return inflate_result::no_memory;
    }
}

std::optional<byte_view> jxl_exif_tiff(byte_view payload) noexcept {
    if (!payload.contains(0, 4)) return std::nullopt;
    const std::uint64_t start = 4 + std::uint64_t{payload.u32(0, true)};
    if (start > payload.size) return std::nullopt;
    return payload.sub(start, payload.size - start);
}

std::optional<byte_view> jxl_find_exif(byte_view data, std::uint64_t size, std::uint64_t& needed,
                                       std::vector<std::uint8_t>& joined) noexcept {
    needed = 12;
    if (!is_jxl_container(data)) return std::nullopt;
    jxl_walk walk{data, size, 0};
    jxl_box box;
    for (;;) {
        const jxl_item item = next_jxl_box(walk, box);
        // Metadata boxes often follow the codestream, which fills nearly
        // all of the file: the rest is loaded in one go, not box by box.
        if (item == jxl_item::not_loaded) {
            needed = needs_everything;
            return std::nullopt;
        }
        if (item == jxl_item::over_limit) {
            needed = walk_failed;  // no answer, never "no EXIF"
            return std::nullopt;
        }
        if (item != jxl_item::box) {
            needed = walk.pos;
            return std::nullopt;
        }
        if (box.type == jxl_brotli && box.size - box.header >= 4 &&
            !data.contains(box.payload(), 4)) {
            needed = box.payload() + 4;  // the type it holds decides
            return std::nullopt;
        }
        needed = box.end();
        if (box.to_end && size == UINT64_MAX) {
            // Runs to the end of a file whose size is unknown here: its answer
            // over these bytes stands once they are the whole file.
            needed = needs_everything;
            box.size = data.size > box.offset + box.header ? data.size - box.offset : box.header;
        }
        const bool plain = box.type == jxl_exif;
        const bool compressed = box.type == jxl_brotli && brob_inner_type(data, box) == jxl_exif;
        if (!plain && !compressed) continue;
        if (!data.contains(box.offset, box.size)) return std::nullopt;  // loaded next round
        const byte_view payload = data.sub(box.payload(), box.size - box.header);
        if (plain) return jxl_exif_tiff(payload);
        // EXIF that cannot be inflated (damaged, past the cap, an exhausted
        // heap) is no answer, never "no EXIF". A damaged stream in a box that
        // runs to the end of bytes that may not be all: the rest decides; a
        // stream past the cap or the heap stays so however much follows.
        const inflate_result inflated =
            brotli_inflate(payload.sub(4, payload.size - 4), brob_output_cap, joined);
        if (inflated == inflate_result::ok) return jxl_exif_tiff(view_of(joined));
        if (inflated != inflate_result::corrupt || needed != needs_everything) needed = walk_failed;
        return std::nullopt;
    }
}

}  // namespace photometa
