// The audit.
#include "audit_check.h"
#include "target.h"

PHOTOMETA_FUZZ_TARGET(checks::check_audit)
