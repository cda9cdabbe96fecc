// The JPEG XL stripper at every level, and the reads, on any box stream.
#include "gif_jxl_check.h"
#include "target.h"

PHOTOMETA_FUZZ_TARGET(checks::check_jxl)
