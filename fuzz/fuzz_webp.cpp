// The WebP stripper at every level, and the reads, on any chunk stream.
#include "target.h"
#include "webp_check.h"

PHOTOMETA_FUZZ_TARGET(checks::check_webp)
