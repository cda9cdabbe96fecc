// The PNG stripper, each input at all three levels.
#include "target.h"

PHOTOMETA_FUZZ_TARGET(checks::check_png_strip)
