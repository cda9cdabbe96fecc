// The PNG stripper: copies the chunk stream without its text and EXIF chunks.
#include "internal.h"

namespace photometa {

namespace {

std::uint32_t png_chunk_type(const std::uint8_t* p) noexcept {
    return read32(p, true);
}

bool is_metadata_chunk(std::uint32_t type) noexcept {
    switch (type) {
        case 0x74455874:  // tEXt
        case 0x69545874:  // iTXt
        case 0x7A545874:  // zTXt
        case 0x65584966:  // eXIf
            return true;
        default: return false;
    }
}

}  // namespace

// Expects data starting with the PNG signature. CRCs are neither checked nor
// recomputed and nothing about the chunk order is validated; a chunk cut off
// by the end of the data ends the copy. Never fails once past the length test.
int png_strip(byte_view data, output_sink& out, int /*level: same at every level*/) noexcept {
    if (data.size < 8) return -1;
    sink_write_source(out, data, 0, 8);
    std::uint64_t pos = 8;
    while (data.contains(pos, 12)) {
        const std::uint64_t chunk_size = std::uint64_t{data.u32(pos, true)} + 12;
        if (!data.contains(pos, chunk_size)) break;
        if (!is_metadata_chunk(png_chunk_type(data.at(pos + 4)))) {
            sink_write_source(out, data, pos, chunk_size);
        }
        pos += chunk_size;
    }
    return 0;
}

}  // namespace photometa
