// photometa: read and remove photo metadata from the shell.
#include <fcntl.h>
#include <photometa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

// Dispatches the command line to a subcommand and carries out three of them itself: read, gps and
// supported. For read and gps, parse_file_list turns the arguments into a file_list,
// for_each_input opens one input at a time and passes it to the command's lambda, and the lambda
// prints an answer or a reason and updates the exit status. An input_counts gathers what the walks
// pass over for one closing note. supported asks the library about each name directly, without
// walks. main lets the status stand only if standard output could be written.
constexpr std::string_view main_help = R"(usage: photometa COMMAND [OPTIONS] FILE...

Read and remove photo metadata: the EXIF data of JPEG files, the text and
EXIF chunks of PNG files.

commands:
  read FILE...       print the EXIF summary of each JPEG as JSON
  gps FILE...        tell whether each JPEG's EXIF data points to a GPS position
                     (exit status 0 yes, 1 no, as grep)
  strip FILE...      write copies with the metadata removed
  audit FILE...      list what in each photo can still locate or identify its owner
  supported FILE...  tell whether each file is a JPEG or PNG

options:
  --help             show this help; 'photometa COMMAND --help' for one command
  --version          print the library's version

Exit status: 0 when every file succeeded, 1 when any failed, 2 on a usage error;
gps answers as grep does (0 found, 1 none, 2 errors).
)";

constexpr std::string_view read_help = R"(usage: photometa read [-r] [--lines] FILE...

Print the EXIF summary of each JPEG file as compact JSON, for example
  {"make":"Canon","model":"EOS 5D","gps_lat":35.658581,"gps_lon":139.745433}
"{}" when the file has no EXIF data. One file, named alone, prints the
document as the library gives it, {"error":"..."} included; several files,
-r or --lines print one object per line: {"file":NAME,"exif":{...}} or
{"file":NAME,"error":REASON}. Bytes of a file name that are not UTF-8 appear
as the escapes \udc80..\udcff. "-" reads standard input.

  -r, --recursive  walk directories; files in them that are not JPEG are
                   skipped, and so are symbolic links (never followed)
  --lines          one {"file":...} object per line whatever the count

Exit status: 0 when every file gave a summary, 1 when any gave an error.
)";

constexpr std::string_view gps_help = R"(usage: photometa gps [-r] [-q] FILE...

Print "yes" when a JPEG's EXIF data points to a GPS position, "no" when it
does not or has no EXIF data, preceded by the file name when there are several
or a directory is walked. "-" reads standard input.

  -r, --recursive  walk directories; files in them that are not JPEG are
                   skipped, and so are symbolic links (never followed)
  -q, --quiet      print nothing: the exit status answers

Exit status, as grep's: 0 when any file has GPS data, 1 when none has, 2 on
an error (with -q, 0 when a file with GPS data was found despite errors).
)";

constexpr std::string_view supported_help = R"(usage: photometa supported FILE...

Print "yes" when a file starts with a JPEG or PNG signature, else "no",
preceded by the file name when there are several.

Exit status: 0 when every file answered, 1 when any could not be opened.
)";

struct file_list {
    std::vector<std::string> files;
    bool help = false;
    bool recursive = false;
    bool lines = false;
    bool quiet = false;
};

struct flag {
    std::string_view long_name;
    std::string_view short_name;
    // Tells the parser which bool of file_list to set, so a new flag needs a table entry and a
    // field but no new branch.
    bool file_list::*field;
};

// The arguments of a command that takes files and flags: "--" ends the options.
std::optional<file_list> parse_file_list(std::string_view command, arguments args,
                                         std::span<const flag> flags) {
    file_list list;
    bool options_done = false;
    for (const std::string_view arg : args) {
        // The size test matters for flags such as --lines whose short name is empty: without it an
        // empty argument would equal that name and switch the flag on.
        const auto known = std::find_if(flags.begin(), flags.end(), [&](const flag& f) {
            return arg == f.long_name || (!f.short_name.empty() && arg == f.short_name);
        });
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && (arg == "--help" || arg == "-h")) {
            list.help = true;
        } else if (!options_done && known != flags.end()) {
            list.*(known->field) = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1 and goes to the files instead. Flags cannot be combined: "-rq"
            // equals no table entry, so it is refused here.
            print_usage_error(command, "unknown option '" + display_name(arg) + "'");
            return std::nullopt;
        } else {
            list.files.emplace_back(arg);
        }
    }
    // Help needs no file, so it leaves before the checks below. An unknown option anywhere before
    // "--" has already ended the parse, even after --help.
    if (list.help) return list;
    if (list.files.empty()) {
        print_usage_error(command, "no files given");
        return std::nullopt;
    }
    // The count includes a "-" given after "--", because for_each_input reads that as standard
    // input too.
    if (std::count(list.files.begin(), list.files.end(), "-") > 1) {
        print_usage_error(command, "standard input ('-') can be named only once");
        return std::nullopt;
    }
    return list;
}

// Tests only the first key, so a summary with "error" inside one of its values, as in
// {"make":"error"}, does not match.
bool is_error_document(std::string_view document) {
    return document.starts_with("{\"error\"");
}

// One line per answer: "yes" alone, or "NAME: yes" among several.
void print_answer(std::string_view file, bool named, std::string_view answer) {
    if (named) std::cout << display_name(file) << ": ";
    std::cout << answer << '\n';
}

// One file to answer for, open for the library under `path`.
struct input {
    // The name for messages and output; `path` may be a descriptor's path that would mean nothing
    // to the user.
    std::string shown;
    std::string path;
    fd_handle held;  // keeps `path` valid when it names a descriptor
    // When not empty, the input cannot be used and `path` may be empty or meaningless, so an
    // answer must check this before it opens anything.
    std::string problem;
    // Found in a directory rather than named: a file that is not a JPEG is then counted as skipped
    // instead of reported as an error.
    bool walked = false;
};

// for_each_input counts the links; the commands count the files that are not JPEGs, since that
// shows only once the library has tried them.
struct input_counts {
    std::size_t symbolic_links = 0;
    std::size_t not_jpeg = 0;
};

// Path and descriptor move together: the input then owns the descriptor, and the copy stays
// reachable until the input is destroyed.
input from_copy(std::string shown, stream_copy copy) {
    input in;
    in.shown = std::move(shown);
    in.path = std::move(copy.path);
    in.held = std::move(copy.file);
    in.problem = std::move(copy.problem);
    return in;
}

// Calls `answer` for each named file, and for each regular file in the walked
// directories, one at a time: exif_read keeps its text in one buffer.
void for_each_input(const file_list& list, input_counts& counts,
                    const std::function<void(input&)>& answer) {
    for (const std::string& file : list.files) {
        std::error_code error;
        // Comes before any look at the file system, so a real file called "-" has to be given as
        // "./-".
        if (file == "-") {
            input in = from_copy(file, copy_stream(STDIN_FILENO));
            answer(in);
        } else if (!std::filesystem::is_directory(file, error)) {
            // Missing names arrive here as well, because is_directory with an error_code returns
            // false instead of throwing. They go on as ordinary inputs, and the answer finds the
            // reason.
            input in = names_a_stream(file) ? from_copy(file, copy_named_stream(file.c_str()))
                                            : input{file, file, {}, {}, false};
            answer(in);
        } else if (!list.recursive) {
            input in{file, file, {}, "is a directory (-r walks it)", false};
            answer(in);
        } else {
            // Has to stay open until the last file of the listing is answered: each one is opened
            // relative to this descriptor, not by its full path.
            const fd_handle root(::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root.fd < 0) {
                input in{file, file, {}, plain_reason(errno), false};
                answer(in);
                continue;
            }
            walk_listing listing;
            walk_tree(file, root.fd, {}, listing);
            counts.symbolic_links += listing.symbolic_links;
            for (const walked_file& found : listing.files) {
                input in{found.path, {}, {}, found.problem, true};
                if (in.problem.empty()) {
                    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the
                    // file's place since the walk.
                    opened_in_tree opened =
                        open_in_tree(root.fd, found.relative, O_RDONLY | O_NONBLOCK);
                    if (opened.error == ELOOP) {
                        ++counts.symbolic_links;  // swapped for a link since the walk
                        continue;
                    }
                    if (opened.error == EINVAL) continue;  // no longer a regular file
                    if (opened.error != 0) in.problem = plain_reason(opened.error);
                    // Leads to the file just opened even if its name is changed meanwhile. It
                    // works only while the descriptor is open, hence the move into `held` before
                    // `opened` goes away. After an error the path is not used, as `problem` is
                    // set.
                    in.path = descriptor_path(opened.file.fd);
                    in.held = std::move(opened.file);
                }
                answer(in);
            }
        }
    }
}

// What a walk passed over, on standard error.
void report_skipped(const input_counts& counts) {
    // Two other files and one link give "photometa: skipped 2 files that are not JPEGs, 1 symbolic
    // link"; with both counts at zero nothing is printed.
    std::string text;
    if (counts.not_jpeg > 0) {
        text += std::to_string(counts.not_jpeg) +
                (counts.not_jpeg == 1 ? " file that is not a JPEG" : " files that are not JPEGs");
    }
    if (counts.symbolic_links > 0) {
        if (!text.empty()) text += ", ";
        text += std::to_string(counts.symbolic_links) +
                (counts.symbolic_links == 1 ? " symbolic link" : " symbolic links");
    }
    if (!text.empty()) std::cerr << "photometa: skipped " << text << '\n';
}

constexpr flag read_flags[] = {{"--recursive", "-r", &file_list::recursive},
                               {"--lines", "", &file_list::lines}};
constexpr flag gps_flags[] = {{"--recursive", "-r", &file_list::recursive},
                              {"--quiet", "-q", &file_list::quiet}};

}  // namespace

int run_read(arguments args) {
    const auto list = parse_file_list("read", args, read_flags);
    if (!list) return exit_usage;
    if (list->help) return std::cout << read_help, exit_ok;

    // A directory named alone without -r is bare too, and gets an error document.
    const bool bare = list->files.size() == 1 && !list->recursive && !list->lines;
    int status = exit_ok;
    input_counts counts;
    for_each_input(*list, counts, [&](input& in) {
        std::string document;
        std::string reason = in.problem;
        if (reason.empty()) {
            // The text lives in the library's buffer only until the next call.
            document = exif_read(in.path.c_str());
            if (is_error_document(document)) reason = read_error_reason(in.path.c_str(), document);
        } else {
            // The bare form prints a document even for an input the library never saw. This one is
            // general; the exact reason goes to standard error below.
            document = R"({"error":"cannot open file"})";
        }
        // The skip hangs on this exact wording, which read_error_reason must give unchanged. A
        // file named on the command line with the same reason stays an error.
        if (in.walked && reason == "not a JPEG file") {
            ++counts.not_jpeg;
            return;
        }
        if (bare) {
            std::cout << document << '\n';
        } else if (!reason.empty()) {
            std::cout << "{\"file\":" << json_string(in.shown)
                      << ",\"error\":" << json_string(reason) << "}\n";
        } else {
            // The document is JSON already and goes in as it is; passing it through json_string
            // would turn the object into a string.
            std::cout << "{\"file\":" << json_string(in.shown) << ",\"exif\":" << document << "}\n";
        }
        if (!reason.empty()) {
            // Standard output is buffered apart from standard error; flushing first keeps the
            // message after the answers it follows when both go to one terminal.
            std::cout.flush();
            print_file_error(in.shown, reason);
            status = exit_failed;
        }
    });
    std::cout.flush();
    report_skipped(counts);
    return status;
}

int run_gps(arguments args) {
    const auto list = parse_file_list("gps", args, gps_flags);
    if (!list) return exit_usage;
    if (list->help) return std::cout << gps_help, exit_ok;

    // With -r even a single file found gets its name, so the form does not depend on what the walk
    // meets.
    const bool named = list->files.size() > 1 || list->recursive;
    bool found = false;
    bool errors = false;
    input_counts counts;
    for_each_input(*list, counts, [&](input& in) {
        std::string reason = in.problem;
        if (reason.empty()) {
            // 1 means GPS data, any other value from 0 up means none, and a negative one means the
            // file gave no answer.
            const int answer = exif_has_gps(in.path.c_str());
            if (answer >= 0) {
                found = found || answer == 1;
                if (!list->quiet) print_answer(in.shown, named, answer == 1 ? "yes" : "no");
                return;
            }
            // If load_problem finds nothing wrong with loading the file, its content is taken to
            // be the cause.
            reason = load_problem(in.path.c_str()).value_or("not a JPEG file");
        }
        if (in.walked && reason == "not a JPEG file") {
            ++counts.not_jpeg;
            return;
        }
        std::cout.flush();
        print_file_error(in.shown, reason);
        errors = true;
    });
    std::cout.flush();
    report_skipped(counts);
    // One "yes" and one unreadable file give 0 with -q but 2 without. No "yes" gives 2 after an
    // error and 1 otherwise. exit_usage and exit_failed stand in for grep's 2 and 1 here.
    if (found && (list->quiet || !errors)) return exit_ok;
    return errors ? exit_usage : exit_failed;
}

int run_supported(arguments args) {
    // The empty table leaves --help as the only option: "-r" is refused as unknown.
    const auto list = parse_file_list("supported", args, {});
    if (!list) return exit_usage;
    if (list->help) return std::cout << supported_help, exit_ok;

    const bool several = list->files.size() > 1;
    int status = exit_ok;
    for (const std::string& file : list->files) {
        // Only a file the library does not accept is checked for an open problem, which separates
        // "no" from a file that could not be looked at.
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
        // Without arguments the help is an error message, so it goes to standard error with the
        // usage status; when asked for, it goes to standard output with exit_ok.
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
    print_usage_error("", command.starts_with('-')
                              ? "unknown option '" + display_name(command) + "'"
                              : "unknown command '" + display_name(command) + "'");
    return exit_usage;
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv) {
    // Must come before any input or output, or its effect is up to the implementation.
    std::ios::sync_with_stdio(false);
    // The views point into argv, which lives as long as the process.
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const int status = cli::run(args);
    // A full disk may show only when the buffer is written out, so the stream is tested after the
    // flush; the other way round, lost output could still end with status 0.
    std::cout.flush();
    if (std::cout) return status;
    std::cerr << "photometa: cannot write to standard output\n";
    return cli::exit_failed;
}
