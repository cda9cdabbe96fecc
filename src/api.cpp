// The five exported functions: each turns every failure, an exhausted heap
// included, into its documented result.
#include "photometa.h"

#include "io/file.h"
#include "read/read.h"
#include "strip/strip.h"

#ifndef PHOTOMETA_VERSION
#error "PHOTOMETA_VERSION comes from the build"
#endif

#define PHOTOMETA_API extern "C" __attribute__((visibility("default")))

PHOTOMETA_API const char* exif_version(void) noexcept {
    static constexpr char version[] = PHOTOMETA_VERSION;
    return version;
}

PHOTOMETA_API int exif_supported(const char* path) noexcept {
    if (path == nullptr) return 0;
    return photometa::file_has_supported_signature(path) ? 1 : 0;
}

// The reads load the head of the file and more only when the EXIF data
// lies beyond it (a HEIF's Exif item is read where it lies); the answer is
// the one the whole file gives.
PHOTOMETA_API int exif_has_gps(const char* path) noexcept {
    if (path == nullptr) return -1;
    auto file = photometa::open_file(path, photometa::first_block);
    if (!file) return -1;
    int result = -1;
    const bool loaded =
        photometa::walk_loaded(*file, [&](photometa::byte_view data, std::uint64_t& needed) {
            result = photometa::file_has_gps(data, needed, file->rest());
        });
    return loaded ? result : -1;
}

PHOTOMETA_API const char* exif_read(const char* path) noexcept {
    auto file = path != nullptr ? photometa::open_file(path, photometa::first_block) : std::nullopt;
    if (!file) return photometa::json_set_document(photometa::json_error_open);
    const char* result = nullptr;
    const bool loaded =
        photometa::walk_loaded(*file, [&](photometa::byte_view data, std::uint64_t& needed) {
            result = photometa::read_json(data, needed, file->rest());
        });
    return loaded ? result : photometa::json_set_document(photometa::json_error_open);
}

PHOTOMETA_API int exif_strip(const char* in_path, const char* out_path, int level) noexcept {
    if (level < EXIF_STRIP_ALL || level > EXIF_STRIP_PRIVATE) return -1;
    if (in_path == nullptr || out_path == nullptr) return -1;
    return photometa::strip_file(in_path, out_path, level);
}
