// photometa: read and remove photo metadata from the shell.
#include <photometa.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

// Chooses the subcommand from the first argument, gives the remaining ones to its run function and
// passes on the status that returns. main lets that status stand only when standard output took
// everything; otherwise output_failure_status picks one that cannot be read as the command's
// answer.
constexpr std::string_view main_help = R"(usage: photometa COMMAND [OPTIONS] FILE...

Read and remove photo metadata: the EXIF data of JPEG, PNG, WebP, HEIF and
AVIF files, and the rest of what their levels remove.

commands:
  read FILE...       print the EXIF summary of each photo as JSON or CSV
  gps FILE...        tell whether each photo's EXIF data points to a GPS position
                     (exit status 0 yes, 1 no, as grep)
  strip FILE...      write copies with the metadata removed
  audit FILE...      list what in each photo can still locate or identify its owner
  supported FILE...  tell whether each file is of a format the library handles

options:
  --help             show this help; 'photometa COMMAND --help' for one command
  --version          print the library's version

Exit status: 0 when every file succeeded, 1 when any failed, 2 on a usage error;
gps answers as grep does (0 found, 1 none, 2 errors); strip gives 3 when a copy
still holds location data (at gps-device device names) that its level keeps;
audit --fail-on gives 1 when a listed category was found. See photometa(1).
)";

// Serves only the "did you mean" hint; run dispatches through its own comparisons, so a new
// command has to be added in both places.
constexpr std::string_view commands[] = {"read", "gps", "strip", "audit", "supported", "help"};

// What a command answers when its output cannot be written: an error, never
// an answer of its own (gps's 1 is "no GPS", audit's 1 "found").
int output_failure_status(std::string_view command) {
    return command == "gps" || command == "audit" ? exit_usage : exit_failed;
}

int run(arguments args) {
    if (args.empty()) {
        std::cerr << main_help;
        return exit_usage;
    }
    const std::string_view command = args.front();
    const arguments rest = args.subspan(1);
    if (command == "--help" || command == "-h" || command == "help") {
        if (command == "help" && !rest.empty()) {
            // "help gps" runs again as "gps --help". "help help" becomes "help --help", then
            // "--help --help", which prints the main help and ends the recursion.
            const std::vector<std::string_view> help_args{rest.front(), "--help"};
            return run(help_args);
        }
        return std::cout << main_help, exit_ok;
    }
    if (command == "--version") {
        std::cout << "photometa " << exif_version() << '\n';
        return exit_ok;
    }
    if (command == "read") return run_read(rest);
    if (command == "gps") return run_gps(rest);
    if (command == "strip") return run_strip(rest);
    if (command == "audit") return run_audit(rest);
    if (command == "supported") return run_supported(rest);
    std::string message = command.starts_with('-')
                              ? "unknown option '" + display_name(command) + "'"
                              : "unknown command '" + display_name(command) + "'";
    // No hint is added when closest_word finds nothing near enough; the message then stands alone.
    if (const auto near = closest_word(command, commands)) {
        message += " (did you mean '" + std::string(*near) + "'?)";
    }
    print_usage_error("", message);
    return exit_usage;
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    // The views point into argv, which lives as long as the process.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const int status = cli::run(args);
    if (!cli::standard_output_failed()) return status;
    // If the output of "gps a.jpg" is lost, a 0 or 1 becomes exit_usage; for "read a.jpg" the
    // status is exit_failed. An empty command line counts as no command and also gives
    // exit_failed.
    return cli::output_failure_status(args.empty() ? std::string_view{} : args.front());
}
