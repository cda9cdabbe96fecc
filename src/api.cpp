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

static_assert(EXIF_STRIP_ALL == photometa::strip_all && EXIF_STRIP_GPS == photometa::strip_gps &&
              EXIF_STRIP_GPS_DEVICE == photometa::strip_gps_device &&
              EXIF_STRIP_PRIVATE == photometa::strip_private);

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
    int has_gps = 0;
    if (path == nullptr || photometa::file_gps(path, has_gps) != photometa::status::ok) return -1;
    return has_gps;
}

PHOTOMETA_API const char* exif_read(const char* path) noexcept {
    namespace pm = photometa;
    pm::exif_data rec{};
    bool found = false;
    switch (path != nullptr ? pm::file_summary(path, rec, found) : pm::status::not_found) {
        case pm::status::ok:
            return found ? pm::exif_data_to_json(rec) : pm::json_set_document(pm::json_empty);
        case pm::status::unsupported_format: return pm::json_set_document(pm::json_error_not_jpeg);
        case pm::status::damaged: return pm::json_set_document(pm::json_error_invalid);
        default: return pm::json_set_document(pm::json_error_open);
    }
}

PHOTOMETA_API int exif_strip(const char* in_path, const char* out_path, int level) noexcept {
    if (in_path == nullptr || out_path == nullptr) return -1;
    return photometa::strip_file(in_path, out_path, level);
}
