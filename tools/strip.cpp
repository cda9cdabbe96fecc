// photometa strip: plans every output before writing any, strips in worker
// threads (exif_strip may run concurrently) and reports in input order.
#include <fcntl.h>
#include <photometa.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view strip_help =
    R"(usage: photometa strip [--level all|gps|gps-device] (-o OUT | --in-place | --suffix SUF)
                       [-f] [-r] [-j N] FILE...

Write a copy of each JPEG or PNG file with its metadata removed.

  --level all         JPEG: leave out every EXIF segment (the default); the
                      orientation goes with it, and a warning says so
  --level gps         JPEG: remove only the GPS position data
  --level gps-device  JPEG: as gps, and the camera make, model and software
                      (a PNG loses its text and EXIF chunks at every level)
  -o, --output OUT    write to OUT: a file for one input, a directory for
                      several (created when missing); files found in a
                      walked directory keep their place below it, and a
                      walk leaves OUT itself out. "-o -" writes the copy of
                      one input to standard output; a FIFO or a device is
                      written directly, a symbolic link's target replaced
  -f, --force         replace an existing output file (else refused)
  --in-place          replace each file by its stripped copy
  --suffix SUF        write beside each file, SUF before the extension
                      (--suffix -clean turns photo.jpg into photo-clean.jpg;
                      a walk leaves out files whose names carry SUF)
  -r, --recursive     walk directories; files in them that are not JPEG or
                      PNG are skipped, and so are symbolic links (never
                      followed: a walk stays inside the tree)
  -j, --jobs N        strip N files at a time (default: the number of cores;
                      fewer when the open-file limit leaves no room)

"-" as FILE reads standard input (with -o FILE or -o -). A file that fails
leaves no partial copy behind, and with --in-place it stays as it was. On a
terminal a progress line shows on standard error; a summary of files
stripped, failed and skipped and of what was removed follows (on standard
error when the copy goes to standard output).

Exit status: 0 when every file was stripped or skipped, 1 when any failed,
2 on a usage error.
)";

enum class output_mode { unset, to_path, in_place, suffix };

// What one worker can hold open at once: the source and its directory, the
// library's own two, a copy and a step of a walk, with room to spare.
constexpr unsigned descriptors_per_worker = 8;
// Standard streams, the main thread's and the allocator's.
constexpr unsigned reserved_descriptors = 16;

struct strip_options {
    int level = EXIF_STRIP_ALL;
    output_mode mode = output_mode::unset;
    std::string target;  // -o's path or --suffix's text
    bool recursive = false;
    bool force = false;  // replace existing output files
    unsigned jobs = 0;   // 0: one per core
    std::vector<std::string> files;
    bool help = false;
};

// ---- options ---------------------------------------------------------------

enum class match { no, yes, missing_value };

// "--name V", "--name=V", "-xV" and "-x V".
match value_option(arguments args, std::size_t& at, std::string_view long_name,
                   std::string_view short_name, std::string_view& value) {
    const std::string_view arg = args[at];
    if (arg == long_name || (!short_name.empty() && arg == short_name)) {
        if (at + 1 >= args.size()) return match::missing_value;
        value = args[++at];
        return match::yes;
    }
    if (arg.size() > long_name.size() + 1 && arg.starts_with(long_name) &&
        arg[long_name.size()] == '=') {
        value = arg.substr(long_name.size() + 1);
        return match::yes;
    }
    if (!short_name.empty() && arg.size() > short_name.size() && arg.starts_with(short_name)) {
        value = arg.substr(short_name.size());
        return match::yes;
    }
    return match::no;
}

std::optional<int> parse_level(std::string_view name) {
    if (name == "all") return EXIF_STRIP_ALL;
    if (name == "gps") return EXIF_STRIP_GPS;
    if (name == "gps-device") return EXIF_STRIP_GPS_DEVICE;
    return std::nullopt;
}

std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024) {
        return std::nullopt;
    }
    return n;
}

// Applies one option that takes a value; an empty text means it was fine.
std::string apply_value(strip_options& o, std::string_view option, std::string_view value) {
    const auto set_mode = [&](output_mode mode) -> std::string {
        if (o.mode != output_mode::unset) return "give only one of -o, --in-place and --suffix";
        o.mode = mode;
        o.target = value;
        return {};
    };
    if (option == "--level") {
        const auto level = parse_level(value);
        if (!level) return "unknown level '" + display_name(value) + "' (all, gps or gps-device)";
        o.level = *level;
        return {};
    }
    if (option == "--jobs") {
        const auto jobs = parse_jobs(value);
        if (!jobs)
            return "-j takes a number of files from 1 to 1024, not '" + display_name(value) + "'";
        o.jobs = *jobs;
        return {};
    }
    if (option == "--output") {
        if (value.empty()) return "-o needs a file or directory";
        return set_mode(output_mode::to_path);
    }
    if (value.empty() || value.find('/') != std::string_view::npos) {
        return "--suffix needs a text without '/'";
    }
    return set_mode(output_mode::suffix);
}

struct value_option_name {
    std::string_view long_name;
    std::string_view short_name;
};
constexpr value_option_name value_options[] = {
    {"--level", ""}, {"--jobs", "-j"}, {"--output", "-o"}, {"--suffix", ""}};

// An empty text when the argument was taken, else the usage error.
std::string parse_one(arguments args, std::size_t& at, strip_options& o) {
    const std::string_view arg = args[at];
    if (arg == "--help" || arg == "-h") return o.help = true, "";
    if (arg == "-r" || arg == "--recursive") return o.recursive = true, "";
    if (arg == "-f" || arg == "--force") return o.force = true, "";
    if (arg == "--in-place") {
        if (o.mode != output_mode::unset) return "give only one of -o, --in-place and --suffix";
        o.mode = output_mode::in_place;
        return {};
    }
    for (const auto& [long_name, short_name] : value_options) {
        std::string_view value;
        switch (value_option(args, at, long_name, short_name, value)) {
            case match::yes: return apply_value(o, long_name, value);
            case match::missing_value: return std::string(arg) + " needs a value";
            case match::no: break;
        }
    }
    return "unknown option '" + display_name(arg) + "'";
}

std::optional<strip_options> parse_strip_options(arguments args) {
    strip_options o;
    bool options_done = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string_view arg = args[at];
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            o.files.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (const std::string error = parse_one(args, at, o); !error.empty()) {
            print_usage_error("strip", error);
            return std::nullopt;
        }
    }
    if (o.help) return o;
    if (o.files.empty()) {
        print_usage_error("strip", "no files given");
        return std::nullopt;
    }
    if (o.mode == output_mode::unset) {
        print_usage_error("strip", "say where the copies go: -o OUT, --in-place or --suffix SUF");
        return std::nullopt;
    }
    if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
        print_usage_error("strip", "standard input ('-') can be named only once");
        return std::nullopt;
    }
    if (o.mode != output_mode::to_path &&
        std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        print_usage_error("strip", "standard input ('-') needs -o FILE or -o -");
        return std::nullopt;
    }
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

// ---- planning --------------------------------------------------------------

struct strip_job {
    std::string input;  // as shown
    std::string output;
    fs::path relative;         // below -o's directory
    int root = -1;             // the walked directory it was found in, open
    bool walked = false;       // opened below root; skipped when not an image
    bool stream = false;       // standard input, a pipe or a device: copied first
    bool to_stdout = false;    // the output is this command's standard output
    bool make_parent = false;  // the output's directory may still have to be made
    std::string problem;       // known to fail before any work
    stream_copy copy;          // the stream's copy, for the library
};

std::string error_text(const std::error_code& error) {
    return plain_reason(error.value());
}

strip_job file_job(std::string input, fs::path relative) {
    strip_job job;
    job.input = std::move(input);
    job.relative = std::move(relative);
    return job;
}

strip_job failing_job(std::string input, std::string problem) {
    strip_job job;
    job.input = std::move(input);
    job.problem = std::move(problem);
    return job;
}

// The same text for every name of one file, existing or not.
std::string identity(const std::string& file) {
    std::error_code error;
    // weakly_canonical resolves links and dots in the part of the path that exists and appends the
    // rest, so it also serves outputs not yet written. Should it fail, the path is made absolute
    // and tidied as text alone.
    fs::path canonical = fs::weakly_canonical(file, error);
    if (error) canonical = fs::absolute(file, error).lexically_normal();
    return canonical.string();
}

struct sources {
    std::vector<strip_job> jobs;
    std::vector<fd_handle> roots;  // the walked directories, open for the workers
    bool any_directory = false;
    std::size_t symbolic_links = 0;  // met in walks, not followed
};

sources collect_sources(const strip_options& o) {
    // What a walk leaves out: the copies of earlier runs.
    walk_rules rules;
    if (o.mode == output_mode::to_path && o.target != "-") rules.leave_out = identity_of(o.target);
    if (o.mode == output_mode::suffix) {
        rules.leave_out_file = [suffix = o.target](std::string_view name) {
            return fs::path(name).stem().string().ends_with(suffix);
        };
    }
    sources found;
    for (const std::string& file : o.files) {
        std::error_code error;
        if (names_a_stream(file)) {
            strip_job job = file_job(file, fs::path(file).filename());
            job.stream = true;
            found.jobs.push_back(std::move(job));
        } else if (!fs::is_directory(file, error)) {
            found.jobs.push_back(file_job(file, fs::path(file).filename()));
        } else if (!o.recursive) {
            found.jobs.push_back(failing_job(file, "is a directory (-r walks it)"));
        } else {
            found.any_directory = true;
            const int root = ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) {
                found.jobs.push_back(failing_job(file, plain_reason(errno)));
                continue;
            }
            found.roots.emplace_back(root);
            walk_listing listing;
            walk_tree(file, root, rules, listing);
            found.symbolic_links += listing.symbolic_links;
            for (walked_file& walked : listing.files) {
                strip_job job = file_job(std::move(walked.path), walked.relative);
                job.root = root;
                job.walked = true;
                job.problem = std::move(walked.problem);
                found.jobs.push_back(std::move(job));
            }
        }
    }
    return found;
}

// The stem ends at the last dot, so "dir/photo.jpg" with "-clean" becomes "dir/photo-clean.jpg"
// and "a.b.jpg" becomes "a.b-clean.jpg". Without an extension the suffix simply ends the name.
std::string with_suffix(const std::string& file, std::string_view suffix) {
    fs::path path(file);
    const fs::path extension = path.extension();
    path.replace_filename(path.stem().string() + std::string(suffix) + extension.string());
    return path.string();
}

// A name of the file this command writes its results to (/dev/stdout, or
// the file standard output was redirected to): written through the open
// descriptor, and the summary goes to standard error.
bool is_standard_output(const std::string& target) {
    struct stat out {};
    const auto named = identity_of(target);
    // Device and inode together identify a file whatever path led to it. A target that gives no
    // identity is not standard output.
    return named && ::fstat(STDOUT_FILENO, &out) == 0 && named->dev == out.st_dev &&
           named->ino == out.st_ino;
}

// Sets each job's output; the text of a usage error when -o cannot be used.
std::string assign_outputs(const strip_options& o, const sources& found,
                           std::vector<strip_job>& jobs) {
    std::error_code error;
    if (o.mode == output_mode::to_path && (o.target == "-" || is_standard_output(o.target))) {
        if (jobs.size() != 1 || found.any_directory) {
            return "-o " + display_name(o.target) + " takes one input file";
        }
        if (::isatty(STDOUT_FILENO) == 1) {
            return "standard output is a terminal: redirect it, or give -o FILE";
        }
        jobs.front().output = o.target;
        jobs.front().to_stdout = true;
        return {};
    }
    const bool into_directory = o.mode == output_mode::to_path &&
                                (o.files.size() > 1 || found.any_directory ||
                                 o.target.ends_with('/') || fs::is_directory(o.target, error));
    if (into_directory && fs::exists(o.target, error) && !fs::is_directory(o.target, error)) {
        return display_name(o.target) + " is not a directory";
    }
    for (strip_job& job : jobs) {
        if (job.stream && into_directory) {
            return display_name(job.input) + " has no name to write below " +
                   display_name(o.target) + ": give -o FILE or -o -";
        }
        switch (o.mode) {
            case output_mode::to_path:
                job.output =
                    into_directory ? (fs::path(o.target) / job.relative).string() : o.target;
                job.make_parent = into_directory;
                break;
            case output_mode::suffix: job.output = with_suffix(job.input, o.target); break;
            case output_mode::in_place:
            case output_mode::unset: job.output = job.input; break;
        }
    }
    return {};
}

// Drops repeated inputs; the text of a usage error when two outputs meet or
// an output would replace an input.
std::string check_collisions(const strip_options& o, std::vector<strip_job>& jobs) {
    std::map<std::string, std::size_t> inputs;
    std::vector<strip_job> unique;
    for (strip_job& job : jobs) {
        if (job.stream) {
            unique.push_back(std::move(job));
            continue;
        }
        const auto [it, added] = inputs.emplace(identity(job.input), unique.size());
        if (added) {
            unique.push_back(std::move(job));
        } else {
            // Named on the command line as well as walked: not skipped.
            unique[it->second].walked = unique[it->second].walked && job.walked;
        }
    }
    jobs = std::move(unique);
    if (o.mode == output_mode::in_place) return {};

    std::map<std::string, std::size_t> outputs;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].problem.empty() || jobs[i].to_stdout) continue;
        const std::string out = identity(jobs[i].output);
        const std::string shown = display_name(jobs[i].output);
        if (const auto input = inputs.find(out); input != inputs.end()) {
            if (input->second == i) {
                return shown + " would be written over itself (--in-place does that)";
            }
            return "the copy of " + display_name(jobs[i].input) + " would replace the input " +
                   shown;
        }
        if (const auto [other, added] = outputs.emplace(out, i); !added) {
            return display_name(jobs[other->second].input) + " and " + display_name(jobs[i].input) +
                   " would both be written to " + shown;
        }
    }
    return {};
}

// ---- one file --------------------------------------------------------------

enum class outcome { stripped, failed, skipped, skipped_link, not_started };

// What a source held, as far as the summary and the warnings tell.
struct source_facts {
    bool png = false;
    bool gps = false;           // IFD0 points to a GPS directory
    bool device_names = false;  // make, model or software
    int orientation = 1;
};

struct strip_result {
    outcome what = outcome::failed;
    std::string reason;
    std::int64_t removed = 0;  // bytes
    source_facts facts;
    std::vector<std::string> kept;  // location data the copy still holds
};

// The copy at `path`, complete: what it still holds that locates.
strip_result written(const char* path, std::int64_t size) {
    return {outcome::stripped, {}, -size, {}, location_left(path)};
}

strip_result failed(std::string reason) {
    return {outcome::failed, std::move(reason), 0, {}, {}};
}

std::optional<std::int64_t> size_of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return std::int64_t{st.st_size};
}

// exif_read keeps its text in one buffer: one call at a time.
std::mutex read_lock;

// A member's number in the library's summary; its keys never occur inside
// strings there, where every quote is escaped.
std::optional<int> summary_number(std::string_view document, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    for (std::size_t at = document.find(pattern); at != std::string_view::npos;
         at = document.find(pattern, at + 1)) {
        if (at == 0 || (document[at - 1] != ',' && document[at - 1] != '{')) continue;
        int value = 0;
        const char* first = document.data() + at + pattern.size();
        const auto [end, error] = std::from_chars(first, document.data() + document.size(), value);
        if (error == std::errc{}) return value;
    }
    return std::nullopt;
}

bool summary_has(std::string_view document, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    return document.starts_with("{" + pattern) || document.find("," + pattern) != std::string::npos;
}

// Whether the file starts with the PNG signature: the library reads a PNG's
// EXIF as a JPEG's, so its answers no longer tell the two apart.
bool starts_as_png(const char* input) {
    static constexpr unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const int fd = ::open(input, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned char head[8] = {};
    const bool png = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     std::equal(head, head + 8, signature);
    ::close(fd);
    return png;
}

// Only what the level's summary and warning need: each call reads the file.
source_facts facts_of(const char* input, int level) {
    source_facts facts;
    facts.png = starts_as_png(input);
    if (level != EXIF_STRIP_ALL) {
        const int gps = exif_has_gps(input);
        facts.gps = gps == 1;
        if (facts.png || level == EXIF_STRIP_GPS) return facts;
    }
    const std::lock_guard lock(read_lock);
    const std::string_view document = exif_read(input);
    facts.orientation = summary_number(document, "orientation").value_or(1);
    facts.device_names = summary_has(document, "make") || summary_has(document, "model") ||
                         summary_has(document, "software");
    return facts;
}

// The strip failed although the source looked whole: a dry run tells a
// malformed JPEG from a failure to write.
std::string strip_failure(const char* input, int level, std::string write_failure) {
    if (exif_strip(input, "/dev/null", level) == 0) return write_failure;
    return exif_has_gps(input) >= 0 ? "malformed JPEG data" : "could not be stripped";
}

std::atomic<unsigned> temporary_count{0};

std::string temporary_name() {
    return ".photometa-" + std::to_string(::getpid()) + "-" + std::to_string(temporary_count++) +
           ".tmp";
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir` is still the file open at `fd`, not something
// another user of the directory put in its place.
bool names_file(int dir, const std::string& name, int fd) {
    struct stat named {};
    struct stat held {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && same_file(named, held);
}

// The copy for -o, in the output's directory and held open: the library
// writes it through the descriptor, and every later step is taken from the
// directory's descriptor, so no name that someone else may have replaced
// meanwhile is ever followed.
struct pending_output {
    fd_handle dir;
    fd_handle file;
    std::string name;  // while it has one: a named copy, or the link made for a rename
    mode_t mode = 0;   // of a new file: 0666 less the umask

    pending_output() = default;
    pending_output(const pending_output&) = delete;
    pending_output& operator=(const pending_output&) = delete;
    ~pending_output() {
        if (!name.empty() && names_file(dir.fd, name, file.fd)) {
            ::unlinkat(dir.fd, name.c_str(), 0);
        }
    }
};

// Unnamed until complete where the file system allows, else a new name made
// with O_EXCL; errno on failure. `parent`, when open, is the directory
// itself, and `dir` only its name.
int create_pending(const std::string& dir, pending_output& out, int parent = -1) {
    // O_PATH: a directory one may write but not list still takes the copy.
    out.dir.reset(parent >= 0 ? ::fcntl(parent, F_DUPFD_CLOEXEC, 0)
                              : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out.dir.fd < 0) return errno;
    out.file.reset(::openat(out.dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    for (int attempt = 0; out.file.fd < 0 && attempt < 100; ++attempt) {
        std::string name = temporary_name();
        out.file.reset(::openat(out.dir.fd, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.file.fd >= 0) {
            out.name = std::move(name);
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    if (out.file.fd < 0) return EEXIST;
    struct stat st {};
    if (::fstat(out.file.fd, &st) != 0) return errno;
    out.mode = st.st_mode & 07777;
    // The library opens the copy again through /proc: its owner must be
    // able to, whatever the umask leaves.
    constexpr mode_t owner_access = S_IRUSR | S_IWUSR;
    if ((out.mode & owner_access) != owner_access &&
        ::fchmod(out.file.fd, out.mode | owner_access) != 0) {
        return errno;
    }
    return 0;
}

// Not the copy that was written: the reason given when its name was swapped.
constexpr int name_swapped = -1;

// The copy under `target` (a name in out.dir); without `replace`, an output
// that appeared meanwhile is left alone. errno or name_swapped on failure.
int move_into_place(pending_output& out, const std::string& target, bool replace) {
    const int dir = out.dir.fd;
    if (out.name.empty()) {
        const std::string held = descriptor_path(out.file.fd);
        // A hard link refuses an existing name: nothing to rename.
        if (!replace) {
            return ::linkat(AT_FDCWD, held.c_str(), dir, target.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        }
        for (int attempt = 0; out.name.empty(); ++attempt) {
            std::string name = temporary_name();
            if (::linkat(AT_FDCWD, held.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                out.name = std::move(name);
            } else if (errno != EEXIST || attempt == 99) {
                return errno;
            }
        }
    }
    if (!names_file(dir, out.name, out.file.fd)) return name_swapped;
    if (replace) {
        if (::renameat(dir, out.name.c_str(), dir, target.c_str()) != 0) return errno;
    } else if (::renameat2(dir, out.name.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL) return errno;
        // A file system without the flag: a hard link refuses an existing name too.
        if (::linkat(dir, out.name.c_str(), dir, target.c_str(), 0) != 0) return errno;
        ::unlinkat(dir, out.name.c_str(), 0);
    }
    out.name.clear();
    return 0;
}

std::string directory_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

constexpr std::string_view exists_reason = "exists (--force replaces it)";

// Into a copy beside `target`, then renamed over it.
strip_result replace_file(const strip_job& job, const char* input, int level,
                          const std::string& target, bool replace, bool* existed = nullptr,
                          int parent = -1) {
    const std::string dir = directory_of(target);
    const std::string name = fs::path(target).filename().string();
    pending_output out;
    if (const int error = create_pending(dir, out, parent); error != 0) {
        return failed("cannot write in " + display_name(dir) + ": " + plain_reason(error));
    }
    const std::string held = descriptor_path(out.file.fd);
    if (exif_strip(input, held.c_str(), level) != 0) {
        return failed(
            strip_failure(input, level, "writing " + display_name(job.output) + " failed"));
    }
    struct stat copy {};
    if (::fstat(out.file.fd, &copy) != 0) {
        return failed("writing " + display_name(job.output) + " failed: " + plain_reason(errno));
    }
    strip_result result = written(held.c_str(), copy.st_size);
    if (::fchmod(out.file.fd, out.mode) != 0) {
        return failed("writing " + display_name(job.output) + " failed: " + plain_reason(errno));
    }
    if (const int error = move_into_place(out, name, replace); error != 0) {
        if (error == EEXIST) {
            if (existed != nullptr) *existed = true;
            return failed(display_name(job.output) + " " + std::string(exists_reason));
        }
        if (error == name_swapped) {
            return failed("cannot write " + display_name(job.output) +
                          ": its copy was replaced in " + display_name(dir) + "; nothing written");
        }
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    return result;
}

// Strips into a file without a name, so that a failure writes nothing where
// the copy is bound; nullopt when the copy is ready in `copy`.
std::optional<strip_result> strip_unnamed(const strip_job& job, const char* input, int level,
                                          fd_handle& copy) {
    int error = 0;
    copy = open_unnamed_temporary(error);
    if (copy.fd < 0) return failed("cannot make a temporary copy: " + plain_reason(error));
    if (exif_strip(input, descriptor_path(copy.fd).c_str(), level) != 0) {
        return failed(
            strip_failure(input, level, "writing " + display_name(job.output) + " failed"));
    }
    return std::nullopt;
}

// Sends a ready copy whole to `to`.
strip_result send_copy(const strip_job& job, const fd_handle& copy, int to) {
    struct stat st {};
    if (::fstat(copy.fd, &st) != 0) return failed(plain_reason(errno));
    int error = 0;
    if (!copy_file_to(copy.fd, to, error)) {
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    return written(descriptor_path(copy.fd).c_str(), st.st_size);
}

strip_result write_stream(const strip_job& job, const char* input, int level, int to) {
    fd_handle copy;
    if (auto failure = strip_unnamed(job, input, level, copy)) return std::move(*failure);
    return send_copy(job, copy, to);
}

strip_result write_to_device(const strip_job& job, const char* input, int level) {
    // Opened only once the copy is ready: a FIFO's open waits for a reader.
    const fd_handle probe(::open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (probe.fd >= 0 && ::isatty(probe.fd) == 1) {
        return failed("is a terminal: binary data is not written there");
    }
    fd_handle copy;
    if (auto failure = strip_unnamed(job, input, level, copy)) return std::move(*failure);
    const fd_handle out(::open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (out.fd < 0)
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
    if (::isatty(out.fd) == 1) return failed("is a terminal: binary data is not written there");
    return send_copy(job, copy, out.fd);
}

constexpr std::string_view not_regular_reason = "exists and is not a regular file";

// A name the command made up (a --suffix copy, a file below -o DIR) is never
// followed: a new one is linked without replacing anything, an existing
// regular file is replaced only with `force` and then the name itself, from
// the directory's descriptor; anything else there stays and the file fails.
// `parent`, when open, is the output's directory.
strip_result write_invented(const strip_job& job, const char* input, int level, bool force,
                            int parent, std::mutex& directories) {
    if (job.make_parent) {
        const std::lock_guard lock(directories);
        std::error_code error;
        const std::string dir = directory_of(job.output);
        fs::create_directories(dir, error);
        if (error) return failed("cannot create " + display_name(dir) + ": " + error_text(error));
        // Below a directory most names are new: no lookup before the rename,
        // which would wait on the directory that the other workers write.
    } else {
        struct stat st {};
        const std::string name = fs::path(job.output).filename().string();
        const int found = parent >= 0
                              ? ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                              : ::fstatat(AT_FDCWD, job.output.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (found != 0 && errno != ENOENT) {
            return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
        }
        if (found == 0) {
            if (!S_ISREG(st.st_mode)) {
                return failed(display_name(job.output) + " " + std::string(not_regular_reason));
            }
            if (!force) return failed(display_name(job.output) + " " + std::string(exists_reason));
            return replace_file(job, input, level, job.output, true, nullptr, parent);
        }
    }
    bool existed = false;
    strip_result r = replace_file(job, input, level, job.output, false, &existed, parent);
    if (!existed) return r;
    // There after all: replaced only if it is a regular file, the name
    // renamed over (a name swapped meanwhile is replaced, never followed).
    struct stat st {};
    if (::fstatat(AT_FDCWD, job.output.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(display_name(job.output) + " " + std::string(not_regular_reason));
    }
    if (!force) return r;
    return replace_file(job, input, level, job.output, true);
}

// An output named by the user: never renamed over anything but a regular
// file, a symbolic link's target is replaced, a FIFO or character device
// written to.
strip_result write_output(const strip_job& job, const char* input, int level, bool force) {
    if (job.to_stdout) return write_stream(job, input, level, STDOUT_FILENO);
    const char* output = job.output.c_str();
    struct stat st {};
    if (::lstat(output, &st) != 0) {
        const int error = errno;
        if (error == ENOENT) return replace_file(job, input, level, job.output, force);
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    if (S_ISLNK(st.st_mode) && ::stat(output, &st) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return failed("cannot write " + display_name(job.output) +
                          ": a symbolic link to a missing file");
        }
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    if (S_ISREG(st.st_mode)) {
        if (!force) return failed(display_name(job.output) + " " + std::string(exists_reason));
        char resolved[PATH_MAX];
        if (::realpath(output, resolved) == nullptr) {
            return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
        }
        return replace_file(job, input, level, resolved, true);
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return write_to_device(job, input, level);
    if (S_ISDIR(st.st_mode)) return failed(display_name(job.output) + " is a directory");
    return failed(display_name(job.output) + " is not a regular file, FIFO or character device");
}

// A walked file replaced through its directory's descriptor, never by a path
// that could lead out of the tree. As for a file named with --in-place, one
// the caller may not write, or whose owner and group the copy cannot have,
// stays as it is.
strip_result strip_in_tree(const opened_in_tree& opened, const char* input, int level) {
    const int dir = opened.parent.fd;
    struct stat source {};
    if (::fstat(opened.file.fd, &source) != 0) return failed(plain_reason(errno));
    if (::faccessat(dir, opened.name.c_str(), W_OK, AT_EACCESS) != 0) {
        return failed("is not writable: " + plain_reason(errno));
    }
    // Unnamed until complete: the file is made outside the directory's lock,
    // which the other workers' renames take.
    fd_handle temp(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::string name;
    bool committed = false;
    const auto give_up = [&](strip_result r) {
        if (!name.empty() && !committed && names_file(dir, name, temp.fd)) {
            ::unlinkat(dir, name.c_str(), 0);
        }
        return r;
    };
    if (temp.fd < 0) {  // a file system without unnamed files
        name = temporary_name();
        temp.reset(
            ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (temp.fd < 0) return failed("cannot write in its directory: " + plain_reason(errno));
    }
    // A strip never changes who owns a file. Set before the permission bits:
    // a change of owner clears the set-id bits.
    struct stat copy {};
    if (::fstat(temp.fd, &copy) != 0) {
        return give_up(failed("writing the copy failed: " + plain_reason(errno)));
    }
    if ((copy.st_uid != source.st_uid || copy.st_gid != source.st_gid) &&
        ::fchown(temp.fd, source.st_uid, source.st_gid) != 0) {
        return give_up(failed("its owner and group cannot be kept: " + plain_reason(errno)));
    }
    if (exif_strip(input, descriptor_path(temp.fd).c_str(), level) != 0) {
        return give_up(failed(strip_failure(input, level, "writing the copy failed")));
    }
    if (::fstat(temp.fd, &copy) != 0) {
        return give_up(failed("writing the copy failed: " + plain_reason(errno)));
    }
    strip_result result = written(descriptor_path(temp.fd).c_str(), copy.st_size);
    if (::fchmod(temp.fd, source.st_mode & 07777) != 0 || ::fsync(temp.fd) != 0) {
        return give_up(failed("writing the copy failed: " + plain_reason(errno)));
    }
    if (name.empty()) {
        name = temporary_name();
        if (::linkat(AT_FDCWD, descriptor_path(temp.fd).c_str(), dir, name.c_str(),
                     AT_SYMLINK_FOLLOW) != 0) {
            const int error = errno;
            name.clear();
            return failed("cannot write in its directory: " + plain_reason(error));
        }
    }
    // Still the file that was read, and still the copy: a name swapped
    // meanwhile is left alone.
    struct stat now {};
    if (::fstatat(dir, opened.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(now, source) || !names_file(dir, name, temp.fd)) {
        return give_up(failed("changed while it was stripped; left as it is"));
    }
    if (::renameat(dir, name.c_str(), dir, opened.name.c_str()) != 0) {
        return give_up(failed("replacing the file failed: " + plain_reason(errno)));
    }
    committed = true;
    ::fsync(dir);  // the rename itself reaches the disk
    return result;
}

// Whether this process may give a new file the owner and group of `st`, as
// the library's in-place strip must: root may, others only for their own
// file in a group of theirs.
bool may_keep_owner(const struct stat& st) {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    if (st.st_uid != me) return false;
    if (st.st_gid == ::getegid()) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, st.st_gid) != groups.begin() + n;
}

strip_result strip_in_place(const strip_job& job, int level) {
    const char* input = job.input.c_str();
    if (exif_strip(input, input, level) != 0) {
        std::error_code ignored;
        const std::string dir = directory_of(fs::weakly_canonical(job.input, ignored));
        std::string write_failure = "replacing the file failed";
        if (::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) != 0) {
            write_failure = "cannot write in " + display_name(dir) + ": " + plain_reason(errno);
        } else if (::faccessat(AT_FDCWD, input, W_OK, AT_EACCESS) != 0) {
            write_failure = "is not writable: " + plain_reason(errno);
        } else if (struct stat st{}; ::stat(input, &st) == 0 && !may_keep_owner(st)) {
            write_failure = "its owner and group cannot be kept: " + plain_reason(EPERM);
        }
        return failed(strip_failure(input, level, write_failure));
    }
    return written(input, size_of(input).value_or(0));
}

strip_result strip_opened(const strip_job& job, const strip_options& o, const char* input,
                          const opened_in_tree* opened, std::mutex& directories) {
    if (exif_supported(input) != 1) {
        if (auto problem = signature_problem(input)) return failed(std::move(*problem));
        if (job.walked) return {outcome::skipped, {}, 0, {}, {}};
        return failed("not a JPEG or PNG file");
    }
    if (auto problem = load_problem(input)) return failed(std::move(*problem));
    const std::int64_t before = size_of(input).value_or(0);
    const source_facts facts = facts_of(input, o.level);
    strip_result result;
    if (o.mode == output_mode::suffix) {
        // --suffix names copies of its own: they are replaced as --in-place would.
        const int parent = opened != nullptr ? opened->parent.fd : -1;
        result = write_invented(job, input, o.level, true, parent, directories);
    } else if (job.make_parent) {
        result = write_invented(job, input, o.level, o.force, -1, directories);
    } else if (o.mode != output_mode::in_place) {
        result = write_output(job, input, o.level, o.force);
    } else if (opened != nullptr) {
        result = strip_in_tree(*opened, input, o.level);
    } else {
        result = strip_in_place(job, o.level);
    }
    result.removed += before;  // the writers gave minus the copy's size
    result.facts = facts;
    return result;
}

strip_result strip_one(const strip_job& job, const strip_options& o, std::mutex& directories) {
    if (!job.problem.empty()) return failed(job.problem);
    if (job.stream) return strip_opened(job, o, job.copy.path.c_str(), nullptr, directories);
    if (!job.walked) return strip_opened(job, o, job.input.c_str(), nullptr, directories);
    const opened_in_tree opened = open_in_tree(job.root, job.relative, O_RDONLY | O_NONBLOCK);
    if (opened.error == ELOOP) return {outcome::skipped_link, {}, 0, {}, {}};
    if (opened.error == EINVAL) return {outcome::skipped, {}, 0, {}, {}};
    if (opened.error != 0) return failed(plain_reason(opened.error));
    return strip_opened(job, o, descriptor_path(opened.file.fd).c_str(), &opened, directories);
}

// ---- progress and summary --------------------------------------------------

struct progress_line {
    bool enabled = false;
    std::size_t total = 0;
    clock_type::time_point start = clock_type::now();
    clock_type::time_point drawn{};
    bool visible = false;
};

std::string clock_text(double seconds) {
    const auto s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string progress_text(const progress_line& p, std::size_t done, clock_type::time_point now) {
    std::string text =
        "stripping " + std::to_string(done) + "/" + std::to_string(p.total) + " files";
    const double elapsed = std::chrono::duration<double>(now - p.start).count();
    if (done > 0 && elapsed > 0) {
        const double rate = static_cast<double>(done) / elapsed;
        char buf[64];
        std::snprintf(buf, sizeof buf, ", %.0f files/s, ", rate);
        text += buf + clock_text(static_cast<double>(p.total - done) / rate) + " left";
    }
    return text;
}

void draw_progress(progress_line& p, std::size_t done) {
    if (!p.enabled) return;
    const auto now = clock_type::now();
    if (p.visible && now - p.drawn < std::chrono::milliseconds(100)) return;
    std::cerr << "\r\x1b[K" << progress_text(p, done, now) << std::flush;
    p.drawn = now;
    p.visible = true;
}

void clear_progress(progress_line& p) {
    if (!p.visible) return;
    std::cerr << "\r\x1b[K" << std::flush;
    p.visible = false;
}

std::string size_text(std::int64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    if (bytes < 1024) return text;
    constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
    char buf[32];
    std::snprintf(buf, sizeof buf, " (%.1f %s)", value, units[unit]);
    return text + buf;
}

struct totals {
    std::size_t stripped = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t symbolic_links = 0;
    std::size_t not_started = 0;
    std::int64_t removed = 0;
    std::size_t gps = 0;           // stripped files that had GPS data
    std::size_t device_names = 0;  // ... make, model or software
    std::size_t png_changed = 0;   // PNGs that lost chunks
};

void count(totals& t, const strip_result& r) {
    switch (r.what) {
        case outcome::stripped:
            ++t.stripped, t.removed += r.removed;
            t.gps += r.facts.gps ? 1 : 0;
            t.device_names += r.facts.device_names ? 1 : 0;
            t.png_changed += r.facts.png && r.removed > 0 ? 1 : 0;
            break;
        case outcome::failed: ++t.failed; break;
        case outcome::skipped: ++t.skipped; break;
        case outcome::skipped_link: ++t.symbolic_links; break;
        case outcome::not_started: ++t.not_started; break;
    }
}

std::string files_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

// What the level did, in words: a GPS level changes no sizes.
std::string removed_text(const totals& t, int level) {
    if (level == EXIF_STRIP_ALL) {
        return t.removed > 0 ? "metadata removed, " + size_text(t.removed) : "no metadata found";
    }
    std::string text;
    if (t.gps > 0) text = "GPS removed from " + files_text(t.gps);
    if (level == EXIF_STRIP_GPS_DEVICE && t.device_names > 0) {
        text += text.empty() ? "device names removed from " + files_text(t.device_names)
                             : ", device names from " + std::to_string(t.device_names);
    }
    if (t.png_changed > 0) {
        text += (text.empty() ? "PNG metadata removed from " : ", PNG metadata from ") +
                files_text(t.png_changed);
    }
    if (!text.empty()) return text;
    return level == EXIF_STRIP_GPS ? "no GPS data found" : "no GPS data or device names found";
}

void print_summary(std::ostream& out, const totals& t, int level) {
    out << t.stripped << " stripped, " << t.failed << " failed";
    if (t.skipped > 0) out << ", " << t.skipped << " skipped (not JPEG or PNG)";
    if (t.symbolic_links > 0) {
        out << ", " << t.symbolic_links
            << (t.symbolic_links == 1 ? " symbolic link skipped" : " symbolic links skipped");
    }
    if (t.not_started > 0) out << ", " << t.not_started << " not started (interrupted)";
    if (t.stripped > 0) out << ": " << removed_text(t, level);
    out << '\n';
}

// The levels remove EXIF data; a position or place kept elsewhere stays.
void warn_location_left(const strip_job& job, const strip_result& r) {
    if (r.what != outcome::stripped || r.kept.empty()) return;
    std::string kept;
    for (const std::string& label : r.kept) kept += (kept.empty() ? "" : ", ") + label;
    std::cerr << "photometa: " << display_name(job.input) << ": warning: kept: " << kept
              << " \u2014 the levels remove EXIF data only; see 'photometa audit'\n";
}

// The orientation lives in the EXIF data that level all leaves out.
void warn_orientation(const strip_job& job, const strip_result& r, int level) {
    if (level != EXIF_STRIP_ALL || r.what != outcome::stripped || r.facts.orientation == 1) return;
    std::cerr << "photometa: " << display_name(job.input) << ": warning: orientation "
              << r.facts.orientation
              << " removed with the EXIF data, so viewers show the photo unrotated; "
                 "--level gps-device keeps it\n";
}

// ---- interruption ----------------------------------------------------------

// The signal that asked to stop: the files under way are finished, so no
// temporary copy is left behind, and no new one is started.
// Lock-free, so safe to set in a handler, and seen by every thread.
std::atomic<int> stop_signal{0};
// A signal handler may touch an atomic only if it is lock-free, so a platform where it is not
// fails to build.
static_assert(std::atomic<int>::is_always_lock_free);

// Storing the number is the handler's entire work, since printing, locking or allocating is not
// allowed there; run_jobs and run_strip look at the value later.
void request_stop(int signal_number) {
    stop_signal = signal_number;
}

// A second signal takes its usual effect; a signal ignored on entry, as in a
// background job, stays ignored.
void catch_signal(int signal_number, struct sigaction& old) {
    ::sigaction(signal_number, nullptr, &old);
    // `old` is filled by this point, so the destructor of stop_on_signals can put the ignored
    // state back unchanged.
    if (old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND brings back the default action after the first signal. SA_RESTART lets
    // interrupted system calls resume where the system supports it, so that a file under way can
    // be finished.
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    ::sigaction(signal_number, &action, nullptr);
}

// Installs the handlers for as long as the object lives and then restores what was there before.
// It has to exist before the workers start and outlast them.
struct stop_on_signals {
    struct sigaction old_interrupt {};
    struct sigaction old_terminate {};

    stop_on_signals() {
        catch_signal(SIGINT, old_interrupt);
        catch_signal(SIGTERM, old_terminate);
    }
    // A copy would restore the old actions a second time, and perhaps too early, when it was
    // destroyed.
    stop_on_signals(const stop_on_signals&) = delete;
    stop_on_signals& operator=(const stop_on_signals&) = delete;
    ~stop_on_signals() {
        ::sigaction(SIGINT, &old_interrupt, nullptr);
        ::sigaction(SIGTERM, &old_terminate, nullptr);
    }
};

// ---- running ---------------------------------------------------------------

// Strips in worker threads; the calling thread reports each result in input
// order as soon as it and all before it are done, so any -j prints the same.
totals run_jobs(const std::vector<strip_job>& jobs, const strip_options& o,
                unsigned workers_wanted) {
    const std::size_t n = jobs.size();
    std::vector<strip_result> results(n);
    std::vector<char> finished(n, 0);
    std::size_t completed = 0;
    std::atomic<std::size_t> next{0};
    std::mutex state;
    std::mutex directories;
    std::condition_variable progress_made;

    const auto work = [&] {
        for (std::size_t i = next++; i < n; i = next++) {
            strip_result result{outcome::not_started, {}, 0, {}, {}};
            try {
                if (stop_signal == 0) result = strip_one(jobs[i], o, directories);
            } catch (const std::exception& e) {
                result = failed(e.what());
            }
            {
                const std::lock_guard lock(state);
                results[i] = std::move(result);
                finished[i] = 1;
                ++completed;
            }
            progress_made.notify_one();
        }
    };

    progress_line progress{.enabled = n > 1 && ::isatty(STDERR_FILENO) == 1, .total = n};
    totals t;
    std::vector<std::jthread> workers;
    for (std::size_t k = 0; k < std::min<std::size_t>(workers_wanted, n); ++k) {
        workers.emplace_back(work);
    }

    draw_progress(progress, 0);
    std::size_t reported = 0;
    std::unique_lock lock(state);
    while (reported < n) {
        progress_made.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return finished[reported] != 0; });
        const std::size_t first = reported;
        while (reported < n && finished[reported] != 0) ++reported;
        const std::size_t done = completed;
        lock.unlock();
        for (std::size_t i = first; i < reported; ++i) {
            if (results[i].what == outcome::failed) {
                clear_progress(progress);
                print_file_error(jobs[i].input, results[i].reason);
            } else if (results[i].facts.orientation != 1 || !results[i].kept.empty()) {
                clear_progress(progress);
                warn_orientation(jobs[i], results[i], o.level);
                warn_location_left(jobs[i], results[i]);
            }
            count(t, results[i]);
        }
        if (reported < n) draw_progress(progress, done);
        lock.lock();
    }
    lock.unlock();
    clear_progress(progress);
    return t;
}

}  // namespace

int run_strip(arguments args) {
    const auto options = parse_strip_options(args);
    if (!options) return exit_usage;
    if (options->help) return std::cout << strip_help, exit_ok;

    sources found = collect_sources(*options);
    std::vector<strip_job>& jobs = found.jobs;
    std::string error = assign_outputs(*options, found, jobs);
    if (error.empty()) error = check_collisions(*options, jobs);
    if (!error.empty()) {
        print_usage_error("strip", error);
        return exit_usage;
    }
    bool to_stdout = false;
    unsigned streams = 0;
    for (strip_job& job : jobs) {
        to_stdout = to_stdout || job.to_stdout;
        if (!job.stream || !job.problem.empty()) continue;
        ++streams;
        job.copy =
            job.input == "-" ? copy_stream(STDIN_FILENO) : copy_named_stream(job.input.c_str());
        job.problem = job.copy.problem;
    }
    // Each worker holds a few descriptors at a time (source, copy, the
    // directories on the way); those left over are the streams' copies.
    const unsigned workers = descriptor_bounded_jobs(
        options->jobs, descriptors_per_worker,
        reserved_descriptors + streams + static_cast<unsigned>(found.roots.size()));
    const stop_on_signals handlers;
    totals t = run_jobs(jobs, *options, workers);
    t.symbolic_links += found.symbolic_links;
    print_summary(to_stdout ? std::cerr : std::cout, t, options->level);
    if (stop_signal != 0) return 128 + stop_signal;
    return t.failed > 0 ? exit_failed : exit_ok;
}

}  // namespace cli
