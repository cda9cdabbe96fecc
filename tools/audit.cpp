// photometa audit: what in each photo can still locate or identify its owner.
// Audits in worker threads and prints in input order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "audit.h"
#include "cli.h"

namespace cli {

namespace {

using photometa::audit_category;
using photometa::audit_finding;
using photometa::audit_report;
using photometa::audit_status;

// Printed as it stands by run_audit. The option names, the job default and the exit codes in it
// are plain text, so a change in parse_audit_options or in the constants below has to be repeated
// here.
constexpr std::string_view audit_help =
    R"(usage: photometa audit [-r] [-j N] [--json] [--fail-on CATEGORY,...] FILE...

List what in each JPEG or PNG can still locate or identify its owner, wherever
it is kept: the EXIF directories, XMP, IPTC and Photoshop blocks, comments,
thumbnails, embedded images and data after the image, PNG text chunks.
Findings are grouped by category: location, device (and person), time, image,
text. Metadata that cannot be read is reported as "unreadable", never as an
error. "-" reads standard input.

  -r, --recursive     walk directories; files in them that are not JPEG or
                      PNG are skipped, and so are symbolic links (never
                      followed)
  -j, --jobs N        audit N files at a time (default: the number of cores;
                      fewer when the open-file limit leaves no room)
  --json              one line per file: {"file":NAME,"findings":[{"category":
                      ...,"source":...,"name":...,"value":...}]}, or
                      {"file":NAME,"error":REASON}
  --fail-on LIST      exit 1 when a file holds a finding of a listed category
                      (location, device, time, image, text; comma-separated)

Exit status: 0 when every file was audited (and none held a --fail-on
category), 1 when one did, 2 on an error or a usage error.
)";

constexpr int exit_found = 1;  // --fail-on: a listed category was found
constexpr int exit_error = 2;

// The order here is the order of the groups in the printed blocks. A category missing from this
// list would not be printed there, and --fail-on would not accept its name.
constexpr audit_category all_categories[] = {audit_category::location, audit_category::device,
                                             audit_category::time, audit_category::image,
                                             audit_category::text};

struct audit_options {
    bool recursive = false;
    bool json = false;
    bool help = false;
    unsigned jobs = 0;  // 0: one per core
    std::vector<audit_category> fail_on;
    std::vector<std::string> files;
};

// Compares with the names the library gives its categories, so the match is exact and case counts.
std::optional<audit_category> parse_category(std::string_view name) {
    for (const audit_category c : all_categories) {
        if (photometa::audit_category_name(c) == name) return c;
    }
    return std::nullopt;
}

// An empty text when the list was taken, else the usage error.
std::string parse_fail_on(std::string_view list, audit_options& o) {
    // Takes one name off the front in each round: "location,time" gives location and leaves
    // "time". Without a comma, substr(0, npos) is the whole rest. A comma at the end is accepted,
    // while an empty name before a comma is an unknown category.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        const auto category = parse_category(name);
        if (!category) {
            return "unknown category '" + display_name(name) +
                   "' (location, device, time, image or text)";
        }
        o.fail_on.push_back(*category);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (o.fail_on.empty()) return "--fail-on needs a category";
    return {};
}

std::string parse_jobs(std::string_view text, audit_options& o) {
    unsigned n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that isn't a digit, so the end is checked too: "8x"
    // is refused, as are an empty text and "-1". The jobs stay unset on an error.
    if (error != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024) {
        return "-j takes a number of files from 1 to 1024, not '" + display_name(text) + "'";
    }
    o.jobs = n;
    return {};
}

// Prints the usage error itself and returns nothing, so the caller has just the exit status left
// to give.
std::optional<audit_options> parse_audit_options(arguments args) {
    audit_options o;
    bool options_done = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string_view arg = args[at];
        std::string error;
        // This test comes first so that after "--" even a name that starts with a dash is a file.
        // A lone "-" is one as well: standard input.
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            o.files.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a wrong option later in the line is still reported
            // instead of the help.
            o.help = true;
        } else if (arg == "-r" || arg == "--recursive") {
            o.recursive = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--fail-on" || arg == "-j" || arg == "--jobs") {
            if (at + 1 >= args.size()) {
                error = std::string(arg) + " needs a value";
            } else {
                // Just one arm of the conditional runs, so at moves on by one and the value isn't
                // read again as an option or a file.
                error =
                    arg == "--fail-on" ? parse_fail_on(args[++at], o) : parse_jobs(args[++at], o);
            }
        } else if (arg.starts_with("--fail-on=")) {
            // 10 is the length of "--fail-on=", as 7 is that of "--jobs=" below.
            error = parse_fail_on(arg.substr(10), o);
        } else if (arg.starts_with("--jobs=")) {
            error = parse_jobs(arg.substr(7), o);
        } else if (arg.starts_with("-j")) {
            // A bare "-j" was caught above, so at least one character follows here: "-j8" passes
            // on "8".
            error = parse_jobs(arg.substr(2), o);
        } else {
            error = "unknown option '" + display_name(arg) + "'";
        }
        if (!error.empty()) {
            print_usage_error("audit", error);
            return std::nullopt;
        }
    }
    // Has to come before the check for files, as help needs none.
    if (o.help) return o;
    if (o.files.empty()) {
        print_usage_error("audit", "no files given");
        return std::nullopt;
    }
    // The stream can be read to its end just once; a second "-" would find nothing left.
    if (std::count(o.files.begin(), o.files.end(), "-") > 1) {
        print_usage_error("audit", "standard input ('-') can be named only once");
        return std::nullopt;
    }
    // hardware_concurrency may return 0 when it can't tell, and a run needs at least one worker.
    if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

// ---- planning --------------------------------------------------------------

struct audit_job {
    std::string shown;
    std::filesystem::path relative;  // below root, when walked
    // Borrowed from the plan's roots, which close it; -1 for a job that wasn't found by walking.
    int root = -1;                   // the walked directory, open
    bool walked = false;
    stream_copy copy;     // a stream's copy
    std::string problem;  // known to fail before any work
};

// Owns the directories that its jobs refer to by number, so it must outlive the workers.
struct audit_plan {
    std::vector<audit_job> jobs;
    std::vector<fd_handle> roots;
    std::size_t symbolic_links = 0;
};

// Turns the arguments into jobs in the order given, with a walked directory's files in its place.
// The output follows this list. A problem met here becomes a job that has already failed, so one
// bad argument doesn't stop the others.
audit_plan plan_audit(const audit_options& o) {
    audit_plan plan;
    for (const std::string& file : o.files) {
        audit_job job;
        job.shown = file;
        std::error_code error;
        // Streams are copied here, one after another and before a worker starts, so that each can
        // be audited by path like a file.
        if (names_a_stream(file)) {
            job.copy = file == "-" ? copy_stream(STDIN_FILENO) : copy_named_stream(file.c_str());
            job.problem = job.copy.problem;
        } else if (!std::filesystem::is_directory(file, error)) {
            // Opened by name as given.
        } else if (!o.recursive) {
            job.problem = "is a directory (-r walks it)";
        } else {
            // O_DIRECTORY makes the open fail if the name has stopped being a directory since the
            // check above.
            const int root = ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) {
                job.problem = plain_reason(errno);
            } else {
                // The handle takes over the descriptor before the walk, so it is closed even if
                // the walk throws.
                plan.roots.emplace_back(root);
                walk_listing listing;
                walk_tree(file, root, {}, listing);
                plan.symbolic_links += listing.symbolic_links;
                for (walked_file& walked : listing.files) {
                    audit_job found;
                    found.shown = std::move(walked.path);
                    found.relative = std::move(walked.relative);
                    found.root = root;
                    found.walked = true;
                    found.problem = std::move(walked.problem);
                    plan.jobs.push_back(std::move(found));
                }
                // The directory itself gets no job, just the files found in it.
                continue;
            }
        }
        plan.jobs.push_back(std::move(job));
    }
    return plan;
}

// ---- one file --------------------------------------------------------------

enum class audit_outcome { audited, failed, skipped, skipped_link };

struct audit_result {
    // Failed unless something says otherwise; the cannot_open case below relies on this and sets
    // just the reason.
    audit_outcome what = audit_outcome::failed;
    std::string reason;
    audit_report report;
};

audit_result audit_path(const audit_job& job, const char* path) {
    audit_result r;
    r.report = photometa::audit_file(path);
    switch (r.report.status) {
        case audit_status::audited: r.what = audit_outcome::audited; break;
        case audit_status::not_jpeg_or_png:
            // The same file is judged by how it was found: named by the user it is an error, met
            // while walking it is passed over and counted.
            r.what = job.walked ? audit_outcome::skipped : audit_outcome::failed;
            r.reason = "not a JPEG or PNG file";
            break;
        case audit_status::cannot_open:
            r.reason = load_problem(path).value_or("cannot be read");
            break;
    }
    return r;
}

audit_result audit_one(const audit_job& job) {
    // The order of these checks matters: a job with a known problem may have no usable path, and a
    // stream must be read from its copy, not from its name.
    if (!job.problem.empty()) return {audit_outcome::failed, job.problem, {}};
    if (!job.copy.path.empty()) return audit_path(job, job.copy.path.c_str());
    if (!job.walked) return audit_path(job, job.shown.c_str());
    // Opened from the root's descriptor by the relative path instead of by the full name.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const opened_in_tree opened = open_in_tree(job.root, job.relative, O_RDONLY | O_NONBLOCK);
    if (opened.error == ELOOP) return {audit_outcome::skipped_link, {}, {}};
    if (opened.error == EINVAL) return {audit_outcome::skipped, {}, {}};
    if (opened.error != 0) return {audit_outcome::failed, plain_reason(opened.error), {}};
    // The path stands for the open descriptor, so the file audited is the one just opened, even if
    // its name has since changed hands. opened must stay alive until the audit returns.
    return audit_path(job, descriptor_path(opened.file.fd).c_str());
}

// ---- printing --------------------------------------------------------------

// The findings of one category after another, each in file order.
std::vector<const audit_finding*> by_category(const audit_report& report) {
    // The pointers lead into the report's findings, so the list is good only as long as the report
    // is.
    std::vector<const audit_finding*> sorted;
    for (const audit_category c : all_categories) {
        for (const audit_finding& f : report.findings) {
            if (f.category == c) sorted.push_back(&f);
        }
    }
    return sorted;
}

void print_block(const audit_job& job, const audit_report& report) {
    std::cout << display_name(job.shown) << '\n';
    if (report.findings.empty()) std::cout << "  nothing found\n";
    for (const audit_finding* f : by_category(report)) {
        const std::string_view category = photometa::audit_category_name(f->category);
        // Pads the category to ten columns: "location" gets 2 spaces, "time" gets 6. A name of
        // more than ten characters would wrap the unsigned subtraction round to a huge count.
        std::cout << "  " << category << std::string(10 - category.size(), ' ')
                  << display_name(f->source) << ": " << display_name(f->name);
        if (!f->value.empty()) std::cout << " = " << display_name(f->value);
        std::cout << '\n';
    }
}

void print_json(const audit_job& job, const audit_result& r) {
    // The document exif_audit returns, written by the same code.
    std::cout << (r.what == audit_outcome::failed ? photometa::audit_error_json(job.shown, r.reason)
                                                  : photometa::audit_json(job.shown, r.report))
              << '\n';
}

struct audit_totals {
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t symbolic_links = 0;
    bool gate_tripped = false;
};

// Runs on the printing thread alone, so neither the totals nor the output need a lock. Skipped
// files are counted and leave no line, not even with --json.
void report(const audit_options& o, const audit_job& job, const audit_result& r, bool& first,
            audit_totals& t) {
    switch (r.what) {
        case audit_outcome::skipped: ++t.skipped; return;
        case audit_outcome::skipped_link: ++t.symbolic_links; return;
        case audit_outcome::failed:
            ++t.failed;
            if (o.json) print_json(job, r);
            // Errors go to another stream; flushing first keeps them in step with the results
            // already printed when both end up on one terminal.
            std::cout.flush();
            print_file_error(job.shown, r.reason);
            return;
        case audit_outcome::audited: break;
    }
    // Once tripped, the gate stays so for the rest of the run.
    for (const audit_category c : o.fail_on) t.gate_tripped = t.gate_tripped || r.report.has(c);
    if (o.json) return print_json(job, r);
    // The blank line goes before each block but the first, so the output neither starts nor ends
    // with one.
    if (!first) std::cout << '\n';
    first = false;
    print_block(job, r.report);
}

// ---- running ---------------------------------------------------------------

audit_totals run_audits(const audit_options& o, const audit_plan& plan) {
    const std::vector<audit_job>& jobs = plan.jobs;
    const std::size_t n = jobs.size();
    // Sized once and not grown again, so a worker can fill its slot while others fill theirs.
    std::vector<audit_result> results(n);
    std::vector<char> finished(n, 0);
    std::atomic<std::size_t> next{0};
    std::mutex state;
    std::condition_variable progress_made;

    const auto work = [&] {
        // The counter gives each index to one worker. It runs past n by one for each worker that
        // finds nothing left, which does no harm.
        for (std::size_t i = next++; i < n; i = next++) {
            audit_result result;
            // An exception that left a thread would end the whole program; here it costs one file.
            try {
                result = audit_one(jobs[i]);
            } catch (const std::exception& e) {
                result = {audit_outcome::failed, e.what(), {}};
            }
            {
                // The result and its flag change under one lock, so the printing thread can't see
                // the flag without the result.
                const std::lock_guard lock(state);
                results[i] = std::move(result);
                finished[i] = 1;
            }
            progress_made.notify_one();
        }
    };
    // A worker holds the file, the directories on its way and the audit's own.
    constexpr unsigned descriptors_per_worker = 6;
    constexpr unsigned reserved_descriptors = 16;
    // The reserve also counts the open roots and the arguments. With 8 jobs, one walked directory
    // and one argument, that is 8 * 6 = 48 for the workers and 16 + 1 + 1 = 18 beside them.
    const unsigned workers = descriptor_bounded_jobs(
        o.jobs, descriptors_per_worker,
        reserved_descriptors + static_cast<unsigned>(plan.roots.size() + o.files.size()));

    audit_totals t;
    t.symbolic_links = plan.symbolic_links;
    bool first = true;
    // Declared after everything the workers use: the threads are joined as this vector is
    // destroyed, and that happens before the results, the mutex and the counter go. The lock comes
    // later still and is released first, so the join can't wait on it.
    std::vector<std::jthread> threads;
    // No more threads than jobs; with an empty plan none starts and the loop below is skipped.
    for (std::size_t k = 0; k < std::min<std::size_t>(workers, n); ++k) threads.emplace_back(work);
    std::size_t reported = 0;
    std::unique_lock lock(state);
    while (reported < n) {
        // Waits for the next file in input order, not for just any. If files 1 and 2 finish while
        // 0 still runs, nothing is printed; when 0 is done, reported goes from 0 to 3 and all
        // three come out together.
        progress_made.wait(lock, [&] { return finished[reported] != 0; });
        const std::size_t from = reported;
        while (reported < n && finished[reported] != 0) ++reported;
        // Printing can be slow, so the workers may store results meanwhile. The slots being read
        // are finished, and no worker writes to them again.
        lock.unlock();
        for (std::size_t i = from; i < reported; ++i) {
            report(o, jobs[i], results[i], first, t);
            results[i] = {};  // a large tree's findings need not all be kept
        }
        lock.lock();
    }
    return t;
}

}  // namespace

int run_audit(arguments args) {
    const auto options = parse_audit_options(args);
    if (!options) return exit_usage;
    // The comma expression prints the help and yields exit_ok.
    if (options->help) return std::cout << audit_help, exit_ok;

    const audit_plan plan = plan_audit(*options);
    const audit_totals t = run_audits(*options, plan);
    std::cout.flush();
    std::string skipped;
    if (t.skipped > 0) {
        skipped += std::to_string(t.skipped) + (t.skipped == 1 ? " file that is not a JPEG or PNG"
                                                               : " files that are not JPEG or PNG");
    }
    if (t.symbolic_links > 0) {
        if (!skipped.empty()) skipped += ", ";
        skipped += std::to_string(t.symbolic_links) +
                   (t.symbolic_links == 1 ? " symbolic link" : " symbolic links");
    }
    // On standard error, so that --json output stays one document per line.
    if (!skipped.empty()) std::cerr << "photometa: skipped " << skipped << '\n';
    // A failed file outweighs a tripped gate: since that file was not checked, 2 is returned even
    // if another held a listed category.
    if (t.failed > 0) return exit_error;
    return t.gate_tripped ? exit_found : exit_ok;
}

// Runs the same audit on a single file and reduces the report to the labels of its location
// findings.
std::vector<std::string> location_left(const char* path) {
    return photometa::audit_location_labels(photometa::audit_file(path));
}

}  // namespace cli
