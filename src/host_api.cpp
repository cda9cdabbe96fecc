// The host library's calls: each says what failed as a photometa_status,
// and none lets an exception out.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "format/image_format.h"
#include "photometa_host.h"
#include "read/read.h"
#include "strip/strip.h"
#include "util/status.h"

// Puts a C interface over the C++ library: each call checks its pointers, runs the matching
// library function and turns the result into plain C values. Calls on bytes that read, strip or
// audit first pass the same size check, while calls on a path leave the file's checks to the
// library. Text and stripped bytes are handed out in malloc memory that the caller owns and
// releases with photometa_free. Those output pointers are cleared before the work starts, so a
// failed call leaves NULL in them once the arguments were accepted.
#define PHOTOMETA_API extern "C" __attribute__((visibility("default")))

namespace {

namespace pm = photometa;

// to_c carries the number over unchanged, so both enumerations must agree; this ties the last
// value and the count together at build time.
static_assert(static_cast<int>(pm::status::changed) == PHOTOMETA_CHANGED &&
              pm::status_count == PHOTOMETA_CHANGED + 1);
// Formats cross the interface as bare ints in both directions, and the range checks below rely on
// image_format_count being one past the last format.
static_assert(static_cast<int>(pm::image_format::jxl) == PHOTOMETA_FORMAT_JXL &&
              pm::image_format_count == PHOTOMETA_FORMAT_JXL + 1);

photometa_status to_c(pm::status s) noexcept {
    return static_cast<photometa_status>(s);
}

pm::byte_view bytes_of(const void* data, size_t size) noexcept {
    return {static_cast<const std::uint8_t*>(data), size};
}

// A NUL-terminated copy the caller frees with photometa_free; NULL when the
// heap is exhausted.
char* give(std::string_view text) noexcept {
    // One byte more than the text, for the terminator: a text of 2 bytes takes 3.
    auto* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

// The order decides the answer: NULL with size 0 is an empty file, and only NULL with a size above
// 0 is an invalid argument. The limit is inclusive, so 67108864 bytes pass and 67108865 are too
// large.
pm::status bytes_size(const void* data, size_t size) noexcept {
    if (data == nullptr && size > 0) return pm::status::invalid_argument;
    if (size == 0) return pm::status::empty_file;
    if (size > pm::max_file_size) return pm::status::too_large;
    return pm::status::ok;
}

// The summary of `rec` in a document the caller frees.
pm::status summary_document(pm::status s, const pm::exif_data& rec, bool found,
                            char*& json) noexcept {
    // A failed read allocates nothing, and json keeps the NULL its caller stored.
    if (s != pm::status::ok) return s;
    json = static_cast<char*>(std::malloc(pm::json_buf_size));
    if (json == nullptr) return pm::status::out_of_memory;
    if (found) {
        pm::exif_data_json(rec, json, pm::json_buf_size);
    } else {
        // Three bytes: the two braces and the terminating NUL.
        std::memcpy(json, "{}", 3);
    }
    return pm::status::ok;
}

// Not noexcept, since building the document can throw; both callers wrap it in a try block. A
// report that was not audited gives its own reason as the status and no document.
pm::status audit_of(const pm::audit_report& report, std::string_view name, char** json) {
    if (report.status != pm::audit_status::audited) return report.why;
    *json = give(pm::audit_json(name, report));
    return *json != nullptr ? pm::status::ok : pm::status::out_of_memory;
}

}  // namespace

PHOTOMETA_API const char* photometa_status_text(int status) noexcept {
    // The number comes from C and may be anything, so it is tested before the cast to the
    // enumeration.
    if (status < 0 || status >= pm::status_count) return "unknown status";
    // Only the pointer crosses to C, without the length, so the texts behind these views must be
    // NUL-terminated.
    return pm::status_text(static_cast<pm::status>(status)).data();
}

PHOTOMETA_API photometa_status photometa_format_of(const char* path, int* format) noexcept {
    if (path == nullptr || format == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    // The format is stored whatever the status, so it starts as none for a call that fails before
    // finding one.
    pm::image_format f = pm::image_format::none;
    const pm::status s = pm::file_format(path, f);
    *format = static_cast<int>(f);
    return to_c(s);
}

PHOTOMETA_API photometa_status photometa_format_of_bytes(const void* data, size_t size,
                                                         int* format) noexcept {
    // Unlike the other calls on bytes, this one sets no size limit and accepts empty input, which
    // goes to the signature test as an empty view.
    if ((data == nullptr && size > 0) || format == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *format = static_cast<int>(pm::format_of(bytes_of(data, size)));
    return PHOTOMETA_OK;
}

PHOTOMETA_API const char* photometa_format_name(int format) noexcept {
    if (format < 0 || format >= pm::image_format_count) return "";
    return pm::format_name(static_cast<pm::image_format>(format)).data();
}

PHOTOMETA_API int photometa_format_supported(int format) noexcept {
    if (format < 0 || format >= pm::image_format_count) return 0;
    return pm::format_handled(static_cast<pm::image_format>(format)) ? 1 : 0;
}

PHOTOMETA_API photometa_status photometa_has_gps(const char* path, int* has_gps) noexcept {
    if (path == nullptr || has_gps == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    return to_c(pm::file_gps(path, *has_gps));
}

PHOTOMETA_API photometa_status photometa_has_gps_bytes(const void* data, size_t size,
                                                       int* has_gps) noexcept {
    if (has_gps == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *has_gps = 0;
    if (const pm::status s = bytes_size(data, size); s != pm::status::ok) return to_c(s);
    // The bytes are all in memory and no file stands behind them (descriptor -1), so the count of
    // bytes needed is not used afterwards.
    std::uint64_t needed = 0;
    return to_c(pm::gps_of(bytes_of(data, size), needed, {-1, size}, *has_gps));
}

PHOTOMETA_API photometa_status photometa_read(const char* path, char** json) noexcept {
    if (path == nullptr || json == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *json = nullptr;
    pm::exif_data rec{};
    bool found = false;
    const pm::status s = pm::file_summary(path, rec, found);
    return to_c(summary_document(s, rec, found, *json));
}

PHOTOMETA_API photometa_status photometa_read_bytes(const void* data, size_t size,
                                                    char** json) noexcept {
    if (json == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *json = nullptr;
    if (const pm::status s = bytes_size(data, size); s != pm::status::ok) return to_c(s);
    std::uint64_t needed = 0;
    pm::exif_data rec{};
    bool found = false;
    const pm::status s = pm::read_record(bytes_of(data, size), needed, {-1, size}, rec, found);
    return to_c(summary_document(s, rec, found, *json));
}

PHOTOMETA_API photometa_status photometa_strip(const char* in_path, const char* out_path, int level,
                                               unsigned flags) noexcept {
    // Unknown flag bits are refused rather than ignored; the level is passed on unchecked here.
    if (in_path == nullptr || out_path == nullptr || (flags & ~PHOTOMETA_STRIP_NEW_FILE) != 0)
        return PHOTOMETA_INVALID_ARGUMENT;
    const auto to = (flags & PHOTOMETA_STRIP_NEW_FILE) != 0 ? pm::strip_destination::new_file
                                                            : pm::strip_destination::any;
    return to_c(pm::strip_file_status(in_path, out_path, level, to));
}

PHOTOMETA_API photometa_status photometa_strip_bytes(const void* data, size_t size, int level,
                                                     void** out, size_t* out_size) noexcept {
    if (out == nullptr || out_size == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *out = nullptr;
    *out_size = 0;
    if (const pm::status s = bytes_size(data, size); s != pm::status::ok) return to_c(s);
    try {
        std::vector<std::uint8_t> copy;
        const pm::status s = pm::strip_bytes(bytes_of(data, size), level, copy);
        if (s != pm::status::ok) return to_c(s);
        // malloc(0) may return NULL, which would look like an exhausted heap, so an empty result
        // still gets one byte. The vector's own storage cannot be handed out, because the caller
        // releases the result with free.
        void* p = std::malloc(copy.empty() ? 1 : copy.size());
        if (p == nullptr) return PHOTOMETA_OUT_OF_MEMORY;
        if (!copy.empty()) std::memcpy(p, copy.data(), copy.size());
        *out = p;
        *out_size = copy.size();
        return PHOTOMETA_OK;
    } catch (...) {
        // Any exception is reported as exhausted memory; the outputs are set only after the last
        // step that can fail, so they are still NULL and 0 here.
        return PHOTOMETA_OUT_OF_MEMORY;
    }
}

PHOTOMETA_API photometa_status photometa_audit(const char* path, char** json) noexcept {
    if (path == nullptr || json == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *json = nullptr;
    try {
        return to_c(audit_of(pm::audit_file(path), path, json));
    } catch (...) {
        return PHOTOMETA_OUT_OF_MEMORY;
    }
}

PHOTOMETA_API photometa_status photometa_audit_bytes(const void* data, size_t size,
                                                     const char* name, char** json) noexcept {
    if (json == nullptr) return PHOTOMETA_INVALID_ARGUMENT;
    *json = nullptr;
    if (const pm::status s = bytes_size(data, size); s != pm::status::ok) return to_c(s);
    try {
        // A NULL name is allowed and becomes an empty one in the document.
        return to_c(
            audit_of(pm::audit_bytes(bytes_of(data, size)), name != nullptr ? name : "", json));
    } catch (...) {
        return PHOTOMETA_OUT_OF_MEMORY;
    }
}

PHOTOMETA_API void photometa_free(void* p) noexcept {
    // Accepts NULL, as free does, so a caller may pass an output pointer that a failed call left
    // cleared.
    std::free(p);
}
