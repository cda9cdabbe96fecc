// The JPEG stripper, each input at all three levels, and at level private
// where the audit is built.
#include "target.h"

#ifdef PHOTOMETA_FUZZ_AUDIT
#include "audit_check.h"

namespace {
std::string check_jpeg_strips(checks::input data) {
    std::string failure = checks::check_jpeg_strip(data);
    return failure.empty() ? checks::check_jpeg_private(data) : failure;
}
}  // namespace

PHOTOMETA_FUZZ_TARGET(check_jpeg_strips)
#else
PHOTOMETA_FUZZ_TARGET(checks::check_jpeg_strip)
#endif
