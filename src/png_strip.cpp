// The PNG stripper: copies the chunk stream without its text and EXIF chunks.
#include <unistd.h>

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

// The 8 bytes of length and type of the chunk at `pos`: from the loaded
// bytes where they hold them, else read from the file into `scratch`.
std::optional<byte_view> chunk_header(byte_view loaded, int fd, std::uint64_t pos,
                                      std::uint8_t (&scratch)[8]) noexcept {
    if (loaded.contains(pos, 8)) return loaded.sub(pos, 8);
    if (fd < 0 || ::pread(fd, scratch, 8, static_cast<off_t>(pos)) != 8) return std::nullopt;
    return byte_view{scratch, 8};
}

}  // namespace

// Expects data starting with the PNG signature; `loaded` holds the first
// bytes of a file of `size` bytes. CRCs are neither checked nor recomputed
// and nothing about the chunk order is validated; a chunk cut off by the end
// of the data ends the copy. Only the chunk headers are read: the chunks
// themselves go out as ranges of the source.
int png_strip(byte_view loaded, std::uint64_t size, int fd, output_sink& out,
              int /*level: the same at every level*/) noexcept {
    if (size < 8) return -1;
    sink_write_source(out, loaded, 0, 8);
    std::uint8_t scratch[8];
    std::uint64_t pos = 8;
    while (pos + 12 <= size) {
        const auto header = chunk_header(loaded, fd, pos, scratch);
        if (!header) return -1;
        const std::uint64_t chunk_size = std::uint64_t{header->u32(0, true)} + 12;
        if (chunk_size > size - pos) break;
        if (!is_metadata_chunk(png_chunk_type(header->at(4)))) {
            sink_write_source(out, loaded, pos, chunk_size);
        }
        pos += chunk_size;
    }
    return 0;
}

int png_strip(byte_view data, output_sink& out, int level) noexcept {
    return png_strip(data, data.size, -1, out, level);
}

}  // namespace photometa
