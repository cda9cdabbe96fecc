// The audit library's one exported function.
#include <exception>
#include <string>

#include "audit/audit.h"
#include "photometa_audit.h"

namespace {

// One document per thread, so that calls on different threads never share it.
thread_local std::string document;

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* exif_audit(
    const char* path) noexcept {
    try {
        document.clear();
        document = path == nullptr ? photometa::audit_error_json("", "no such file")
                                   : photometa::audit_document(path);
        return document.c_str();
    } catch (const std::exception&) {
        // Only the heap can fail: a static text needs none.
        return R"({"file":"","error":"out of memory"})";
    }
}
