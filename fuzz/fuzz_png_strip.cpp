// The PNG stripper, each input at all three levels, and at level private
// where the audit is built.
#include "target.h"

#ifdef PHOTOMETA_FUZZ_AUDIT
#include "audit_check.h"

namespace {
std::string check_png_strips(checks::input data) {
    std::string failure = checks::check_png_strip(data);
    return failure.empty() ? checks::check_png_private(data) : failure;
}
}  // namespace

PHOTOMETA_FUZZ_TARGET(check_png_strips)
#else
PHOTOMETA_FUZZ_TARGET(checks::check_png_strip)
#endif
