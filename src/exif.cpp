// The five exported functions: each turns every failure, an exhausted heap
// included, into its documented result.
#include "photometa.h"

#include "internal.h"

#ifndef PHOTOMETA_VERSION
#error "PHOTOMETA_VERSION comes from the build"
#endif

// C linkage keeps the names unmangled for callers in other languages, and default visibility
// exports them even when the build hides symbols.
#define PHOTOMETA_API extern "C" __attribute__((visibility("default")))

PHOTOMETA_API const char* exif_version(void) noexcept {
    // Static storage keeps the returned pointer valid for as long as the library is loaded.
    static constexpr char version[] = PHOTOMETA_VERSION;
    return version;
}

PHOTOMETA_API int exif_supported(const char* path) noexcept {
    if (path == nullptr) return 0;
    return photometa::file_has_supported_signature(path) ? 1 : 0;
}

// -1 stands for a null path or a file that cannot be read, apart from the answer of jpeg_has_gps.
PHOTOMETA_API int exif_has_gps(const char* path) noexcept {
    if (path == nullptr) return -1;
    const auto file = photometa::read_file(path);
    if (!file) return -1;
    return photometa::jpeg_has_gps(file->view());
}

PHOTOMETA_API const char* exif_read(const char* path) noexcept {
    // A null path takes the same way out as a failed read.
    const auto file = path != nullptr ? photometa::read_file(path) : std::nullopt;
    if (!file) return photometa::json_set_document(photometa::json_error_open);
    return photometa::read_json(file->view());
}

PHOTOMETA_API int exif_strip(const char* in_path, const char* out_path, int level) noexcept {
    // Checked before either path is used, so a bad level touches no file.
    if (level < EXIF_STRIP_ALL || level > EXIF_STRIP_GPS_DEVICE) return -1;
    if (in_path == nullptr || out_path == nullptr) return -1;
    return photometa::strip_file(in_path, out_path, level);
}
