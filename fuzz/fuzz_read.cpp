// The read path: any bytes to a JSON document, and the text escaper behind it.
#include "target.h"

namespace {

std::string check(checks::input data) {
    std::string failure = checks::check_read(data);
    return failure.empty() ? checks::check_escape(data) : failure;
}

}  // namespace

PHOTOMETA_FUZZ_TARGET(check)
