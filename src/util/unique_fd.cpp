/*
 * Closes the held descriptor at most once, using -1 for none.
 */
#include "util/unique_fd.h"

#include <unistd.h>

namespace photometa {

unique_fd::~unique_fd() {
    close();
}

bool unique_fd::close() noexcept {
    if (fd < 0) return true;
    const bool ok = ::close(fd) == 0;
    // Cleared even when the close fails, since the number may already be reused.
    fd = -1;
    return ok;
}

}  // namespace photometa
