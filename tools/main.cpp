// photometa: read and remove photo metadata from the shell.
#include <photometa.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

constexpr std::string_view main_help = R"(usage: photometa COMMAND [OPTIONS] FILE...

Read and remove photo metadata: the EXIF data of JPEG files, the text and
EXIF chunks of PNG files.

commands:
  read FILE...       print the EXIF summary of each JPEG as JSON
  gps FILE...        tell whether each JPEG's EXIF data points to a GPS position
  strip FILE...      write copies with the metadata removed
  supported FILE...  tell whether each file is a JPEG or PNG

options:
  --help             show this help; 'photometa COMMAND --help' for one command
  --version          print the library's version

Exit status: 0 when every file succeeded, 1 when any failed, 2 on a usage error.
)";

constexpr std::string_view read_help = R"(usage: photometa read FILE...

Print the EXIF summary of each JPEG file as compact JSON, for example
  {"make":"Canon","model":"EOS 5D","gps_lat":35.658581,"gps_lon":139.745433}
"{}" when the file has no EXIF data. With one file the document is printed as
the library gives it, {"error":"..."} included; with several, one object per
line: {"file":NAME,"exif":{...}} or {"file":NAME,"error":REASON}.
Bytes of a file name that are not UTF-8 appear as the escapes \udc80..\udcff.

Exit status: 0 when every file gave a summary, 1 when any gave an error.
)";

constexpr std::string_view gps_help = R"(usage: photometa gps FILE...

Print "yes" when a JPEG's EXIF data points to a GPS position, "no" when it
does not or has no EXIF data, preceded by the file name when there are several.

Exit status: 0 when every file answered, 1 when any failed.
)";

constexpr std::string_view supported_help = R"(usage: photometa supported FILE...

Print "yes" when a file starts with a JPEG or PNG signature, else "no",
preceded by the file name when there are several.

Exit status: 0 when every file answered, 1 when any could not be opened.
)";

struct file_list {
    std::vector<std::string> files;
    bool help = false;
};

// The arguments of a command that takes only files: "--" ends the options.
std::optional<file_list> parse_file_list(std::string_view command, arguments args) {
    file_list list;
    bool options_done = false;
    for (const std::string_view arg : args) {
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "--help" || arg == "-h")) {
            list.help = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            print_usage_error(command, "unknown option '" + display_name(arg) + "'");
            return std::nullopt;
        } else {
            list.files.emplace_back(arg);
        }
    }
    if (!list.help && list.files.empty()) {
        print_usage_error(command, "no files given");
        return std::nullopt;
    }
    return list;
}

bool is_error_document(std::string_view document) {
    return document.starts_with("{\"error\"");
}

// One line per answer: "yes" alone, or "NAME: yes" among several.
void print_answer(std::string_view file, bool named, std::string_view answer) {
    if (named) std::cout << display_name(file) << ": ";
    std::cout << answer << '\n';
}

}  // namespace

int run_read(arguments args) {
    const auto list = parse_file_list("read", args);
    if (!list) return exit_usage;
    if (list->help) return std::cout << read_help, exit_ok;

    const bool several = list->files.size() > 1;
    int status = exit_ok;
    for (const std::string& file : list->files) {
        // The text lives in the library's buffer only until the next call.
        const std::string document = exif_read(file.c_str());
        const bool failed = is_error_document(document);
        const std::string reason = failed ? read_error_reason(file.c_str(), document) : "";
        if (!several) {
            std::cout << document << '\n';
        } else if (failed) {
            std::cout << "{\"file\":" << json_string(file) << ",\"error\":" << json_string(reason)
                      << "}\n";
        } else {
            std::cout << "{\"file\":" << json_string(file) << ",\"exif\":" << document << "}\n";
        }
        if (failed) {
            std::cout.flush();
            print_file_error(file, reason);
            status = exit_failed;
        }
    }
    return status;
}

int run_gps(arguments args) {
    const auto list = parse_file_list("gps", args);
    if (!list) return exit_usage;
    if (list->help) return std::cout << gps_help, exit_ok;

    const bool several = list->files.size() > 1;
    int status = exit_ok;
    for (const std::string& file : list->files) {
        const int answer = exif_has_gps(file.c_str());
        if (answer >= 0) {
            print_answer(file, several, answer == 1 ? "yes" : "no");
            continue;
        }
        std::cout.flush();
        print_file_error(file, load_problem(file.c_str()).value_or("not a JPEG file"));
        status = exit_failed;
    }
    return status;
}

int run_supported(arguments args) {
    const auto list = parse_file_list("supported", args);
    if (!list) return exit_usage;
    if (list->help) return std::cout << supported_help, exit_ok;

    const bool several = list->files.size() > 1;
    int status = exit_ok;
    for (const std::string& file : list->files) {
        if (exif_supported(file.c_str()) == 1) {
            print_answer(file, several, "yes");
        } else if (const auto problem = open_problem(file.c_str())) {
            std::cout.flush();
            print_file_error(file, *problem);
            status = exit_failed;
        } else {
            print_answer(file, several, "no");
        }
    }
    return status;
}

namespace {

int run(arguments args) {
    if (args.empty()) {
        std::cerr << main_help;
        return exit_usage;
    }
    const std::string_view command = args.front();
    const arguments rest = args.subspan(1);
    if (command == "--help" || command == "-h" || command == "help") {
        if (command == "help" && !rest.empty()) {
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
    if (command == "supported") return run_supported(rest);
    print_usage_error("", command.starts_with('-')
                              ? "unknown option '" + display_name(command) + "'"
                              : "unknown command '" + display_name(command) + "'");
    return exit_usage;
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const int status = cli::run(args);
    std::cout.flush();
    if (std::cout) return status;
    std::cerr << "photometa: cannot write to standard output\n";
    return cli::exit_failed;
}
