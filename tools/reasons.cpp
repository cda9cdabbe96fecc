// Why a file could not be used, in plain words: the status the core gave,
// and for an image of a format it refuses, that format's name.
#include "cli.h"
#include "read/read.h"

namespace cli {

std::optional<std::string_view> refused_format(const char* path) {
    photometa::image_format format = photometa::image_format::none;
    if (photometa::file_format(path, format) != status::ok ||
        format == photometa::image_format::none || photometa::format_handled(format)) {
        return std::nullopt;
    }
    return photometa::format_name(format);
}

std::string reason_of(status s, const char* path) {
    if (s == status::unsupported_format) {
        if (const auto format = refused_format(path)) {
            return "not read: " + std::string(*format) + " (only " +
                   std::string(handled_formats_and) + " are)";
        }
    }
    return std::string(photometa::status_text(s));
}

}  // namespace cli
