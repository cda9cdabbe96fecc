// The reads of a file by its path: the head loaded, more only as the answer
// needs, so it is the one the whole file gives.
#include "io/file.h"
#include "read/read.h"

namespace photometa {

namespace {

template <class Walk>
status on_loaded_file(const char* path, Walk&& walk) noexcept {
    status why = status::ok;
    auto file = open_file(path, first_block, 0, why);
    if (!file) return why;
    status result = status::ok;
    const bool loaded = walk_loaded(*file, [&](byte_view data, std::uint64_t& needed) {
        result = walk(data, needed, file->rest());
    });
    if (!loaded) {
        if (file->failure != status::ok) return file->failure;
        return result != status::ok ? result : status::io_error;
    }
    return result;
}

}  // namespace

status gps_of(byte_view data, std::uint64_t& needed, file_rest rest, int& has_gps) noexcept {
    const int r = file_has_gps(data, needed, rest);
    if (r < 0) return needed == walk_failed ? status::damaged : status::unsupported_format;
    has_gps = r;
    return status::ok;
}

status file_summary(const char* path, exif_data& rec, bool& found) noexcept {
    return on_loaded_file(path, [&](byte_view data, std::uint64_t& needed, file_rest rest) {
        return read_record(data, needed, rest, rec, found);
    });
}

status file_gps(const char* path, int& has_gps) noexcept {
    has_gps = 0;
    return on_loaded_file(path, [&](byte_view data, std::uint64_t& needed, file_rest rest) {
        return gps_of(data, needed, rest, has_gps);
    });
}

}  // namespace photometa
