// The formats told apart by their first bytes.
#include "gif/gif_blocks.h"
#include "heif/exif_item.h"
#include "io/file.h"
#include "io/rw.h"
#include "jpeg/segments.h"
#include "jxl/jxl_boxes.h"
#include "png/chunks.h"
#include "read/read.h"
#include "webp/riff_chunks.h"

namespace photometa {

image_format image_format_of(byte_view head) noexcept {
    if (is_jpeg(head)) return image_format::jpeg;
    if (is_png(head)) return image_format::png;
    if (is_webp(head)) return image_format::webp;
    if (is_heif(head)) return image_format::heif;
    if (is_gif(head)) return image_format::gif;
    if (is_jxl(head)) return image_format::jxl;
    return image_format::none;
}

bool file_has_supported_signature(const char* path) noexcept {
    unique_fd file{open_for_reading(path)};
    if (file.fd < 0) return false;
    std::uint8_t head[signature_size];
    const std::size_t got = read_at(file.fd, head, 0, sizeof head);
    file.close();
    return image_format_of({head, got}) != image_format::none;
}

}  // namespace photometa
