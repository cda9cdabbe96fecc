// photometa strip: plans every output before writing any, strips in worker
// threads (exif_strip may run concurrently) and reports in input order.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pool.h"
#include "strip_command.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Printed as is by run_strip for the help option. The raw string ends at the first closing
// parenthesis followed directly by a double quote, so the text must never contain that pair.
// Option names, level names and numbers are repeated here by hand and have to follow
// strip_option_specs and level_names.
constexpr std::string_view strip_help =
    R"(usage: photometa strip [--level LEVEL] (-o OUT | --in-place | --suffix SUF)
                       [-f | --skip-existing] [-P] [-r] [-q] [-v] [--json] [-j N] FILE...

Write a copy of each JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file with
its metadata removed.

  --level LEVEL       what goes, by name or number (any letter case):
        private, 3    keep only what shows the photo: every EXIF, XMP, IPTC
                      and comment segment, every PNG chunk but the image's
                      own, and data after the image go; the orientation (and
                      an Adobe RGB mark) stays in a minimal EXIF (the default)
        all, 0        JPEG: leave out every EXIF segment (WebP: every EXIF
                      chunk); the orientation goes with it, and a warning
                      says so; XMP and IPTC stay. HEIF and AVIF: the EXIF
                      data emptied in place, the size unchanged
        gps, 1        JPEG: remove only the GPS position data
        gps-device, 2 JPEG: as gps, and what identifies the camera (make,
                      model, software, serial numbers, owner, maker notes)
                      (WebP, HEIF, AVIF and JPEG XL too, inside their EXIF
                      data; a PNG loses its text and EXIF chunks at every
                      level, a GIF its comments and XMP)
  -o, --output OUT    write to OUT: a file for one input; for several, an
                      existing directory or a name ending in '/' (created);
                      files found in a walked directory keep their place
                      below OUT (created when missing), and a walk leaves OUT
                      itself out. "-o -" writes the copy of one input to
                      standard output; a FIFO or a device is written
                      directly, a symbolic link's target replaced
  -f, --force         replace an existing output file (else it is skipped,
                      named and counted, and the run exits 1)
  --skip-existing     leave an existing output file as it is, and count it
  --in-place          replace each file by its stripped copy
  --suffix SUF        write beside each file, SUF before the extension
                      (--suffix -clean turns photo.jpg into photo-clean.jpg;
                      a walk leaves out files whose names carry SUF)
  -P, --preserve-time give each copy its source's access and modification
                      times
  -r, --recursive     walk directories; files in them that are not JPEG,
                      PNG, WebP, HEIF, GIF or JPEG XL are skipped, and so
                      are symbolic links (never followed: a walk stays
                      inside the tree)
  -q, --quiet         no progress line and no summary
  -v, --verbose       name each skipped file with the reason
  --json              one JSON record per file on standard output: file,
                      output, status, bytes_removed, kept (location data the
                      copy still holds), reason; the summary goes to
                      standard error
  -j, --jobs N        strip N files at a time (default: the number of cores;
                      fewer when the open-file limit leaves no room)

"-" as FILE reads standard input (with -o FILE or -o -; "photometa strip -"
alone writes the copy to standard output when that is not a terminal). A file that fails
leaves no partial copy behind, and with --in-place it stays as it was. An
image of another format (TIFF) is "not stripped",
named on standard error and counted apart. On a terminal a progress line
shows on standard error; a summary of files stripped, failed and skipped and
of what was removed follows (on standard error when the copy goes to
standard output or with --json).

Exit status: 0 when every file was stripped or skipped, 1 when any failed
or a copy exists without -f or --skip-existing (an image of another format
too, when named or with --in-place), 2 on a
usage error, 3
when all went well but a copy still holds location data that its level
keeps, or at gps-device device names outside EXIF (the warnings name them;
--level private removes them).
)";

// What one worker can hold open at once: the source and its directory, the
// library's own two, a copy and a step of a walk, with room to spare.
constexpr unsigned descriptors_per_worker = 8;
// Standard streams, the main thread's and the allocator's.
constexpr unsigned reserved_descriptors = 16;

// Each row holds the long name, the short letter (0 for none) and whether a value follows. apply
// compares the long names again as text, so a new row also needs a branch or a flag line there;
// without one the option would be accepted and change nothing.
constexpr option_spec strip_option_specs[] = {{"--level", 0, true},
                                              {"--output", 'o', true},
                                              {"--in-place", 0, false},
                                              {"--suffix", 0, true},
                                              {"--force", 'f', false},
                                              {"--skip-existing", 0, false},
                                              {"--preserve-time", 'P', false},
                                              {"--recursive", 'r', false},
                                              {"--quiet", 'q', false},
                                              {"--verbose", 'v', false},
                                              {"--json", 0, false},
                                              {"--jobs", 'j', true}};

// parse_level unpacks this by position in a structured binding, so the order of the two members
// matters.
struct level_name_pair {
    std::string_view name;
    int level;
};
// The single source for both spellings of a level: the number a user may type is made from the
// constant itself, not stored as text beside it.
constexpr level_name_pair level_names[] = {{"all", EXIF_STRIP_ALL},
                                           {"gps", EXIF_STRIP_GPS},
                                           {"gps-device", EXIF_STRIP_GPS_DEVICE},
                                           {"private", level_private}};

// A name goes through same_letters, while a number must equal the decimal text exactly, so "3"
// gives level_private but "03" or "+3" gives nothing. An empty result means the level is unknown,
// and apply turns it into the usage error.
std::optional<int> parse_level(std::string_view name) {
    for (const auto& [known, level] : level_names) {
        if (same_letters(name, known) || name == std::to_string(level)) return level;
    }
    return std::nullopt;
}

// Applies one option; an empty text means it was fine.
std::string apply(strip_options& o, const given_option& given) {
    const std::string_view value = given.value;
    // Shared by the three options that say where copies go. The mode starts as unset and may be
    // set once, so even the same option given twice is refused. The value lands in target, which
    // is therefore a path with to_path and the text to insert with suffix.
    const auto set_mode = [&](output_mode mode) -> std::string {
        if (o.mode != output_mode::unset) return "give only one of -o, --in-place and --suffix";
        o.mode = mode;
        o.target = value;
        return {};
    };
    const std::string_view name = given.name;
    if (name == "--level") {
        const auto level = parse_level(value);
        if (!level) {
            return "unknown level '" + display_name(value) +
                   "' (private, all, gps or gps-device, or 3, 0, 1, 2)";
        }
        o.level = *level;
    } else if (name == "--jobs") {
        // The value 0 is kept in o.jobs for "not given"; run_strip then takes the number of cores.
        const auto jobs = parse_jobs(value);
        if (!jobs)
            return "-j takes a number of files from 1 to 1024, not '" + display_name(value) + "'";
        o.jobs = *jobs;
    } else if (name == "--output") {
        if (value.empty()) return "-o needs a file or directory";
        return set_mode(output_mode::to_path);
    } else if (name == "--suffix") {
        // with_suffix pastes this text into the file name: an empty one would give the copy its
        // source's own name, and a slash would point into another directory.
        if (value.empty() || value.find('/') != std::string_view::npos) {
            return "--suffix needs a text without '/'";
        }
        return set_mode(output_mode::suffix);
    } else if (name == "--in-place") {
        return set_mode(output_mode::in_place);
    }
    // Plain flags are only ever switched on, so repeating one is harmless. --level and --jobs also
    // come through here after their own branch, match none of these names and leave every flag as
    // it was.
    o.recursive = o.recursive || name == "--recursive";
    o.force = o.force || name == "--force";
    o.skip_existing = o.skip_existing || name == "--skip-existing";
    o.preserve_time = o.preserve_time || name == "--preserve-time";
    o.quiet = o.quiet || name == "--quiet";
    o.verbose = o.verbose || name == "--verbose";
    o.json = o.json || name == "--json";
    return {};
}

// The options' usage error, or an empty text.
std::string check_options(const strip_options& o, const std::vector<std::string>& files) {
    // These rules compare options with each other and with the file list, so they can only be
    // judged once the whole command line has been applied. The first one broken is the one
    // reported.
    if (o.mode == output_mode::unset)
        return "say where the copies go: -o OUT, --in-place or --suffix SUF";
    if (o.force && o.skip_existing) return "give only one of -f and --skip-existing";
    if (o.skip_existing && o.mode == output_mode::in_place)
        return "--skip-existing takes -o or --suffix";
    // Only the exact text "-" counts as standard input. Replacing in place or adding a suffix
    // needs a file name, which a stream does not have.
    const bool has_stdin = std::find(files.begin(), files.end(), "-") != files.end();
    if (o.mode != output_mode::to_path && has_stdin)
        return "standard input ('-') needs -o FILE or -o -";
    if (o.json && o.mode == output_mode::to_path && o.target == "-") {
        return "--json writes to standard output: give -o FILE, not -o -";
    }
    return {};
}

// The same text for every name of one file, existing or not.
std::string identity(const std::string& file) {
    // weakly_canonical resolves links in the part of the path that exists and only tidies the
    // rest, so an output not yet written can still be compared with an input. For example,
    // "out/../a.jpg" and "a.jpg" give the same text when out is a plain directory.
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(file, error);
    // When the path cannot be resolved, the absolute path is cleaned up as text alone, with links
    // left unresolved. The error code is passed again so that this call does not throw either.
    if (error) canonical = fs::absolute(file, error).lexically_normal();
    return canonical.string();
}

// Only the last extension is split off: with "-clean", "dir/a.tar.gz" becomes
// "dir/a.tar-clean.gz". A name without one gets the suffix at its end, and so does ".photo", whose
// leading dot does not start an extension.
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
    // Compares device and inode rather than names, so any path that leads to the open file
    // matches. A target without an identity, or a failing fstat, counts as not being standard
    // output.
    struct stat out {};
    const auto named = identity_of(target);
    return named && ::fstat(STDOUT_FILENO, &out) == 0 && named->dev == out.st_dev &&
           named->ino == out.st_ino;
}

// Sets each job's output; the text of a usage error when -o cannot be used.
std::string assign_outputs(const strip_options& o, const std::vector<std::string>& files,
                           const input_plan& found, std::vector<strip_job>& jobs) {
    // Passed to select the file system calls that do not throw. It is not read afterwards: a query
    // that fails simply answers false, as for a path that does not exist.
    std::error_code error;
    if (o.mode == output_mode::to_path && (o.target == "-" || is_standard_output(o.target))) {
        // One stream can hold only one copy. A directory argument is refused even when the walk
        // found a single file, so the answer does not depend on what the directory happens to
        // contain.
        if (jobs.size() != 1 || found.any_directory) {
            return "-o " + display_name(o.target) + " takes one input file";
        }
        if (::isatty(STDOUT_FILENO) == 1) {
            return "standard output is a terminal: redirect it, or give -o FILE";
        }
        // The name is kept as the user gave it; to_stdout is what marks the job, and it makes
        // check_collisions pass over it and run_strip move the summary to standard error.
        jobs.front().output = o.target;
        jobs.front().to_stdout = true;
        return {};
    }
    // The trailing slash lets a directory that does not exist yet be named. In the other modes
    // target is a suffix or unused, and the conditions below ignore this value.
    const bool named_directory = o.target.ends_with('/') || fs::is_directory(o.target, error);
    // One name for several files must say it is a directory, else a typo
    // would make one.
    if (o.mode == output_mode::to_path && files.size() > 1 && !named_directory) {
        return "-o " + display_name(o.target) +
               " takes one input; for several, give an existing directory or end it with '/'";
    }
    // Decides whether target is a parent or the copy itself. "-o out a.jpg" writes the file out
    // when no such directory exists, while "-o out photos" with photos a directory puts its files
    // below out, even if out is still missing.
    const bool into_directory = o.mode == output_mode::to_path &&
                                (files.size() > 1 || found.any_directory || named_directory);
    if (into_directory && fs::exists(o.target, error) && !fs::is_directory(o.target, error)) {
        return display_name(o.target) + " is not a directory";
    }
    for (strip_job& job : jobs) {
        // A stream brings no file name to join to the directory, so it can only go to an output
        // that is named in full.
        if (job.in.stream && into_directory) {
            return display_name(job.in.shown) + " has no name to write below " +
                   display_name(o.target) + ": give -o FILE or -o -";
        }
        switch (o.mode) {
            case output_mode::to_path:
                // Joining the relative name keeps a file's place: target "out" and relative
                // "sub/a.jpg" give "out/sub/a.jpg". The directory sub may not exist there yet,
                // hence make_parent on the next line.
                job.output =
                    into_directory ? (fs::path(o.target) / job.in.relative).string() : o.target;
                job.make_parent = into_directory;
                break;
            case output_mode::suffix: job.output = with_suffix(job.in.shown, o.target); break;
            // The source's own name is the output. check_options has already refused unset, which
            // is listed only so that the switch covers each mode.
            case output_mode::in_place:
            case output_mode::unset: job.output = job.in.shown; break;
        }
    }
    return {};
}

// Drops repeated inputs; the text of a usage error when two outputs meet or
// an output would replace an input.
std::string check_collisions(const strip_options& o, std::vector<strip_job>& jobs) {
    // Maps the identity of an input to its index in unique. Since unique becomes jobs below, the
    // same index is valid for the output check.
    std::map<std::string, std::size_t> inputs;
    std::vector<strip_job> unique;
    for (strip_job& job : jobs) {
        // A stream has no path to compare, so it is passed on without an entry in the map.
        if (job.in.stream) {
            unique.push_back(std::move(job));
            continue;
        }
        // The index stored is the current size, which is the place the job takes if it is pushed
        // next. identity has to read the name before the job is moved away.
        const auto [it, added] = inputs.emplace(identity(job.in.shown), unique.size());
        if (added) {
            unique.push_back(std::move(job));
        } else {
            // Named on the command line as well as walked: not skipped.
            unique[it->second].in.walked = unique[it->second].in.walked && job.in.walked;
        }
    }
    // Done before the early return because in-place runs need it too: a file listed twice would
    // otherwise be replaced by two workers, possibly at the same time.
    jobs = std::move(unique);
    if (o.mode == output_mode::in_place) return {};

    std::map<std::string, std::size_t> outputs;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Jobs that already carry a problem, and those that write to standard output, claim no
        // output path. A problem job still has its entry in inputs, so another job's copy cannot
        // be aimed at that file.
        if (!jobs[i].in.problem.empty() || jobs[i].to_stdout) continue;
        const std::string out = identity(jobs[i].output);
        const std::string shown = display_name(jobs[i].output);
        // Looks in all inputs, not just those handled so far, so the order of the arguments does
        // not matter. An equal index means the job would overwrite its own source; another index
        // means it would destroy a different input, perhaps before that one is read.
        if (const auto input = inputs.find(out); input != inputs.end()) {
            if (input->second == i) {
                return shown + " would be written over itself (--in-place does that)";
            }
            return "the copy of " + display_name(jobs[i].in.shown) + " would replace the input " +
                   shown;
        }
        // emplace leaves an existing entry alone and returns it. If jobs 0 and 1 both lead to
        // "out/x.jpg", the second call adds nothing and other->second is 0, which gives the
        // message both source names.
        if (const auto [other, added] = outputs.emplace(out, i); !added) {
            return display_name(jobs[other->second].in.shown) + " and " +
                   display_name(jobs[i].in.shown) + " would both be written to " + shown;
        }
    }
    return {};
}

// ---- interruption ----------------------------------------------------------

// The signal that asked to stop: the files under way are finished, so no
// temporary copy is left behind, and no new one is started.
// Lock-free, so safe to set in a handler, and seen by every thread.
std::atomic<int> stop_signal{0};
// Stops the build on a platform where the atomic would use a lock, since a handler interrupting
// the holder of that lock could hang.
static_assert(std::atomic<int>::is_always_lock_free);

// Stores the number and nothing more, because little else is allowed inside a signal handler.
// Workers look at it before each file, and run_strip turns it into the exit status.
void request_stop(int signal_number) {
    stop_signal = signal_number;
}

// A second signal takes its usual effect; a signal ignored on entry, as in a
// background job, stays ignored.
void catch_signal(int signal_number, struct sigaction& old) {
    ::sigaction(signal_number, nullptr, &old);
    // old is filled in before this return, so the destructor of stop_on_signals has a valid
    // setting to put back in either case.
    if (old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action once the handler has been entered, which is what
    // lets a second signal end the process. SA_RESTART resumes interrupted system calls where the
    // system supports it, so that a file under way is less likely to fail with EINTR. The cast is
    // there because sa_flags is an int and the flag constant may be unsigned.
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
    ::sigaction(signal_number, &action, nullptr);
}

// Holds the handlers for the length of a scope and restores the earlier settings on every way out,
// exceptions included.
struct stop_on_signals {
    struct sigaction old_interrupt {};
    struct sigaction old_terminate {};

    stop_on_signals() {
        catch_signal(SIGINT, old_interrupt);
        catch_signal(SIGTERM, old_terminate);
    }
    // Not copyable, because a copy's destructor would restore the old settings while the original
    // is still in use.
    stop_on_signals(const stop_on_signals&) = delete;
    stop_on_signals& operator=(const stop_on_signals&) = delete;
    ~stop_on_signals() {
        ::sigaction(SIGINT, &old_interrupt, nullptr);
        ::sigaction(SIGTERM, &old_terminate, nullptr);
    }
};

// ---- running ---------------------------------------------------------------

totals run_jobs(const std::vector<strip_job>& jobs, const strip_options& o, unsigned workers) {
    // Workers run the first callback below, and the other two handle reporting and progress. jobs
    // and o are only read, so threads share them without a lock.
    const std::size_t n = jobs.size();
    // One mutex for the whole run, lent to every strip_one call; it has to outlive the workers,
    // which is why it lives here.
    std::mutex directories;
    progress_line progress{.enabled = !o.quiet && n > 1 && ::isatty(STDERR_FILENO) == 1,
                           .total = n};
    // Changed in the report callback without a lock, so this relies on run_in_order making those
    // calls one at a time.
    totals t;
    draw_progress(progress, 0);
    run_in_order<strip_result>(
        n, workers,
        [&](std::size_t i) {
            // The result for a job that a stop request reached first: it still passes through the
            // report and the count, so no input silently disappears.
            strip_result result{outcome::not_started, {}, 0, {}, {}};
            try {
                // Checked once per file and not during one, so a strip that has begun runs to its
                // end.
                if (stop_signal == 0) result = strip_one(jobs[i], o, directories);
            } catch (const std::exception& e) {
                // An exception becomes the failure of this one file, with its text as the reason,
                // and the remaining files go on.
                result = {outcome::failed, e.what(), 0, {}, {}};
            }
            return result;
        },
        [&](std::size_t i, strip_result&& r) {
            // The progress line is wiped first, otherwise a message for the file would be printed
            // onto its end.
            clear_progress(progress);
            report_file(jobs[i], r, o);
            count(t, r);
            // Counted apart from the general total because a file the user named makes the run
            // fail, while one that a walk came across does not.
            if (r.what == outcome::not_stripped && !jobs[i].in.walked) ++t.not_stripped_named;
        },
        [&](std::size_t done) { draw_progress(progress, done); });
    clear_progress(progress);
    return t;
}

}  // namespace

// Checks go from cheap to costly: options, then the walk, then outputs and collisions, and only
// then are workers started. Every usage error therefore returns before a file has been written.
int run_strip(arguments args) {
    const auto parsed = parse_arguments("strip", args, strip_option_specs);
    if (!parsed) return exit_usage;
    // The comma operator writes the text first and then yields exit_ok as the returned value.
    if (parsed->help) return std::cout << strip_help, exit_ok;
    strip_options o;
    for (const given_option& given : parsed->options) {
        if (const std::string error = apply(o, given); !error.empty()) {
            print_usage_error("strip", error);
            return exit_usage;
        }
    }
    // "photometa strip - < photo.jpg > copy.jpg": the copy goes where standard output does.
    if (o.mode == output_mode::unset && parsed->files == std::vector<std::string>{"-"} &&
        ::isatty(STDOUT_FILENO) != 1) {
        // From here on the run is the same as with "-o -". This must come before check_options,
        // which refuses an unset mode and also catches --json together with this target.
        o.mode = output_mode::to_path;
        o.target = "-";
    }
    if (const std::string error = check_options(o, parsed->files); !error.empty()) {
        print_usage_error("strip", error);
        return exit_usage;
    }

    // What a walk leaves out: the copies of earlier runs.
    walk_rules rules;
    // Without this, a second run with OUT inside the walked tree would take its own earlier copies
    // as inputs.
    if (o.mode == output_mode::to_path && o.target != "-") rules.leave_out = identity_of(o.target);
    if (o.mode == output_mode::suffix) {
        // The lambda owns a copy of the suffix. With "-clean", "photo-clean.jpg" has the stem
        // "photo-clean" and is left out, while "photo.jpg" is kept; this mirrors how with_suffix
        // builds names.
        rules.leave_out_file = [suffix = o.target](std::string_view name) {
            return fs::path(name).stem().string().ends_with(suffix);
        };
    }
    input_plan plan = plan_inputs(parsed->files, o.recursive, rules);
    std::vector<strip_job> jobs;
    // The inputs are moved out of the plan, so plan.inputs must not be used after this loop. Its
    // roots, symbolic links and any_directory stay valid and are read below.
    for (planned_input& in : plan.inputs) jobs.push_back({std::move(in), {}, false, false});
    // Outputs have to be set before check_collisions can compare them, and that check is skipped
    // when an output could not be assigned.
    std::string error = assign_outputs(o, parsed->files, plan, jobs);
    if (error.empty()) error = check_collisions(o, jobs);
    if (!error.empty()) {
        print_usage_error("strip", error);
        return exit_usage;
    }
    bool to_stdout = false;
    unsigned streams = 0;
    // Each stream and each root of the plan adds one to the reserved descriptors: one stream and
    // two roots make 16 + 1 + 2 = 19. If the number of cores is unknown and reported as 0, one
    // worker is asked for.
    for (const strip_job& job : jobs) {
        to_stdout = to_stdout || job.to_stdout;
        streams += job.in.stream ? 1 : 0;
    }
    // Each worker holds a few descriptors at a time (source, copy, the
    // directories on the way); those left over are the streams' copies.
    const unsigned workers = descriptor_bounded_jobs(
        o.jobs == 0 ? std::max(1u, std::thread::hardware_concurrency()) : o.jobs,
        descriptors_per_worker,
        reserved_descriptors + streams + static_cast<unsigned>(plan.roots.size()));
    // Installed only now, so a signal during planning still ends the program at once, when there
    // is no copy to finish. The handlers stay until the function returns.
    const stop_on_signals handlers;
    totals t = run_jobs(jobs, o, workers);
    if (o.verbose) {
        for (const std::string& link : plan.symbolic_links) {
            print_file_error(link, "skipped: symbolic link (never followed)");
        }
    }
    // The walk found these links and made no jobs of them, so run_jobs could not count them.
    t.symbolic_links += plan.symbolic_links.size();
    t.force_replaces = !o.skip_existing;
    // Standard output may be carrying image data or JSON records, and a summary mixed into either
    // would spoil it.
    if (!o.quiet) print_summary(to_stdout || o.json ? std::cerr : std::cout, t, o.level);
    // The shell convention for a run ended by a signal: SIGINT (2) gives 130 and SIGTERM (15)
    // gives 143. It takes precedence over failures counted before the stop.
    if (stop_signal != 0) return 128 + stop_signal;
    // A photo left with its metadata where it was meant to be replaced, or
    // one the user named, is a failure; one a walk passed over for a copy
    // elsewhere is not.
    // A copy that exists without -f or --skip-existing was asked for and not made.
    if (t.failed > 0 || t.not_stripped_named > 0 || (!o.skip_existing && t.existing > 0) ||
        (o.mode == output_mode::in_place && t.not_stripped > 0)) {
        return exit_failed;
    }
    // Reached only when nothing above counted as a failure, so a run with both a failed file and
    // kept location data exits with exit_failed.
    return t.location_kept > 0 ? exit_location_kept : exit_ok;
}

}  // namespace cli
