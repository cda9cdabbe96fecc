// photometa gps: whether each photo's EXIF data points to a GPS position,
// answered as grep answers (0 found, 1 none, 2 errors).

#include <iostream>

#include "cli.h"
#include "read/read.h"

namespace cli {

namespace {

// Answers, for each photo, whether its EXIF data points to a GPS position, and sums the answers up
// in the exit status. Inputs are planned as for the other commands, then opened and handled in
// turn by one callback, which prints the answer, notes a skip or reports an error. The callback
// sets two flags, found and errors, and the status is chosen from them after the last file.
constexpr std::string_view gps_help = R"(usage: photometa gps [-r] [-q] [-v] FILE...

Print "yes" when the EXIF data of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG
XL file points to a GPS position, "no" when it does not or has no EXIF data,
preceded by the file name when there are several or a directory is walked. "-"
reads standard input.

  -r, --recursive  walk directories; files in them that are not JPEG, PNG,
                   WebP, HEIF, GIF or JPEG XL are skipped, and so are
                   symbolic links (never followed)
  -q, --quiet      print nothing: the exit status answers
  -v, --verbose    name each skipped file with the reason

Exit status, as grep's: 0 when any file has GPS data, 1 when none has, 2 on
an error, a failure to write the answers included (with -q, 0 when a file
with GPS data was found despite errors).
)";

constexpr option_spec gps_options[] = {
    {"--recursive", 'r', false}, {"--quiet", 'q', false}, {"--verbose", 'v', false}};

}  // namespace

int run_gps(arguments args) {
    const auto parsed = parse_arguments("gps", args, gps_options);
    if (!parsed) return exit_usage;
    if (parsed->help) return std::cout << gps_help, exit_ok;
    bool recursive = false;
    bool quiet = false;
    skip_notes skips;
    for (const given_option& o : parsed->options) {
        if (o.name == "--recursive") recursive = true;
        if (o.name == "--quiet") quiet = true;
        if (o.name == "--verbose") skips.verbose = true;
    }

    const input_plan plan = plan_inputs(parsed->files, recursive);
    skips.links(plan.symbolic_links);
    // With -r the name is printed even for a single argument, since a walk can yield several
    // files.
    const bool named = parsed->files.size() > 1 || recursive;
    bool found = false;
    bool errors = false;
    for_each_opened(
        plan, skips,
        [&](const planned_input& in, const std::string& path, const std::string& problem) {
            std::string reason = problem;
            if (reason.empty()) {
                int answer = 0;
                const photometa::status result = photometa::file_gps(path.c_str(), answer);
                if (result == photometa::status::ok) {
                    // Recorded before the quiet return, because under -q the exit status is the
                    // only answer.
                    found = found || answer == 1;
                    if (quiet) return;
                    if (named) std::cout << display_name(in.shown) << ": ";
                    std::cout << (answer == 1 ? "yes\n" : "no\n");
                    return;
                }
                reason = reason_of(result, path.c_str());
                // Only a file met in a walk may be passed over for its format; the same file named
                // by the user is an error.
                if (in.walked && result == photometa::status::unsupported_format)
                    return skips.skip(in.shown, reason);
            }
            std::cout.flush();
            print_file_error(in.shown, reason);
            errors = true;
        });
    skips.report("file that is not a " + std::string(handled_formats),
                 "files that are not " + std::string(handled_formats));
    // An answer that could not be written is no answer: never "1, no GPS".
    if (standard_output_failed()) return exit_usage;
    // Given one photo with a position and one unreadable file, -q returns 0, while without -q the
    // error wins and the status is 2.
    if (found && (quiet || !errors)) return exit_ok;
    // Status 1 claims that no file has a position, so it is returned only when no file failed.
    return errors ? exit_usage : exit_failed;
}

}  // namespace cli
