// An errno value in plain words, the same in the audit's findings and the
// command's messages.
#ifndef PHOTOMETA_UTIL_ERRNO_TEXT_H
#define PHOTOMETA_UTIL_ERRNO_TEXT_H

#include <string>

namespace photometa {

// "no such file", "permission denied", "is a directory", or the system's
// own message with a lower-case first letter. Throws std::bad_alloc.
std::string plain_reason(int error_number);

}  // namespace photometa

#endif  // PHOTOMETA_UTIL_ERRNO_TEXT_H
