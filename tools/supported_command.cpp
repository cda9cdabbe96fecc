// photometa supported: whether each file starts with the signature of a
// format the library handles, and which format it is.

#include <iostream>

#include "cli.h"
#include "read/read.h"

namespace cli {

namespace {

// Finds the format of each named file, then prints whether the library handles it, with the
// format's name when there is one. Detection and the handled test are separate steps, so a
// recognised format can still be answered with "no". A file whose format lookup fails gets an
// error instead of an answer, and the loop goes on to the next one.
constexpr std::string_view supported_help = R"help(usage: photometa supported FILE...

Print "yes" when a file starts with the signature of a format the library
reads and strips (JPEG, PNG, WebP, HEIF, AVIF), else "no", followed by the
format in parentheses when it is known ("yes (HEIF)", "no (GIF)") and
preceded by the file name when there are several.

Exit status: 0 when every file answered, 1 when any could not be opened.
)help";

}  // namespace

int run_supported(arguments args) {
    const auto parsed = parse_arguments("supported", args, {});
    if (!parsed) return exit_usage;
    if (parsed->help) return std::cout << supported_help, exit_ok;

    const bool several = parsed->files.size() > 1;
    int status = exit_ok;
    for (const std::string& file : parsed->files) {
        const auto answer = [&](std::string_view text) {
            if (several) std::cout << display_name(file) << ": ";
            std::cout << text << '\n';
        };
        photometa::image_format found = photometa::image_format::none;
        if (const auto s = photometa::file_format(file.c_str(), found);
            s != photometa::status::ok) {
            // Pushes out the answers so far, so that the error appears after them when both
            // streams share a terminal.
            std::cout.flush();
            print_file_error(file, photometa::status_text(s));
            status = exit_failed;
            continue;
        }
        const bool handled = photometa::format_handled(found);
        // A "no" names only a format the library does not handle.
        const std::string_view word = handled ? "yes" : "no";
        const std::string_view format = photometa::format_name(found);
        // An empty format name leaves the bare word, without empty parentheses. With "no" and
        // "GIF" the joined text is "no (GIF)".
        answer(format.empty() ? std::string(word)
                              : std::string(word) + " (" + std::string(format) + ")");
    }
    return status;
}

}  // namespace cli
