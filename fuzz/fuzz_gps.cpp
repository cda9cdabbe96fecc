// The GPS test.
#include "target.h"

PHOTOMETA_FUZZ_TARGET(checks::check_gps)
