/*
 * Turns common errno values into fixed phrases and falls back to the standard library's message
 * for the rest.
 */
#include "util/errno_text.h"

#include <cerrno>
#include <system_error>

namespace photometa {

std::string plain_reason(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ENOTDIR: return "no such file";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        default: break;
    }
    std::string text = std::generic_category().message(error_number);
    // Lowers only an ASCII capital, whatever the locale; an empty message has no first letter to
    // test.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace photometa
