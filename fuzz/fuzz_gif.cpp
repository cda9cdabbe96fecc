// The GIF stripper at every level, and the reads, on any block stream.
#include "gif_jxl_check.h"
#include "target.h"

PHOTOMETA_FUZZ_TARGET(checks::check_gif)
