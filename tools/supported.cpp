// photometa supported: whether each file starts with a JPEG or PNG signature.
#include <photometa.h>

#include <iostream>

#include "cli.h"

namespace cli {

namespace {

// Asks the library about each named file's leading bytes and prints one answer per file. A file
// that cannot be opened sets the exit status to exit_failed, and the files after it are still
// answered.
constexpr std::string_view supported_help = R"(usage: photometa supported FILE...

Print "yes" when a file starts with a JPEG or PNG signature, else "no",
preceded by the file name when there are several.

Exit status: 0 when every file answered, 1 when any could not be opened.
)";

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
        // The open check runs only when the signature test does not return 1, to tell a file that
        // could not be opened from one that is just another format.
        if (exif_supported(file.c_str()) == 1) {
            answer("yes");
        } else if (const auto problem = open_problem(file.c_str())) {
            // Earlier answers must leave the buffer before the error is written to the other
            // stream.
            std::cout.flush();
            print_file_error(file, *problem);
            status = exit_failed;
        } else {
            answer("no");
        }
    }
    return status;
}

}  // namespace cli
