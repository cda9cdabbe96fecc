// photometa audit: what in each photo can still locate or identify its owner.
// Audits in worker threads and prints in input order.
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <thread>

#include "audit/audit.h"
#include "cli.h"
#include "pool.h"

namespace cli {

namespace {

using photometa::audit_category;
using photometa::audit_finding;
using photometa::audit_report;
using photometa::audit_status;

// Audits photos and reports what each still reveals, as text blocks or JSON lines. The options are
// parsed first, then the named files and walks become one plan, which must outlive the run because
// its inputs refer to directories it holds open. For each input, one callback opens and audits it
// and returns a self-contained result. A second callback prints that result and alone updates the
// totals and the blank-line flag during the run. The exit status is worked out from those totals
// at the end.
constexpr std::string_view audit_help =
    R"(usage: photometa audit [-r] [-v] [-j N] [--json] [--fail-on CATEGORY,...] FILE...

List what in each JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file can still
locate or identify its owner, wherever it is kept: the EXIF directories, XMP,
IPTC and Photoshop blocks, comments, thumbnails, embedded images and data
after the image, PNG text chunks, WebP chunks, HEIF items. Findings are
grouped by category: location, device (and person), time, image, text.
Metadata that cannot be read is reported as "unreadable", never as an error.
"-" reads standard input.

  -r, --recursive     walk directories; files in them that are not JPEG, PNG,
                      WebP, HEIF, GIF or JPEG XL are skipped, and so are
                      symbolic links (never followed)
  -v, --verbose       name each skipped file with the reason
  -j, --jobs N        audit N files at a time (default: the number of cores;
                      fewer when the open-file limit leaves no room)
  --json              one line per file: {"file":NAME,"findings":[{"category":
                      ...,"source":...,"name":...,"value":...}]}, or
                      {"file":NAME,"error":REASON}
  --fail-on LIST      exit 1 when a file holds a finding of a listed category
                      (location, device, time, image, text; comma-separated)

Exit status: 0 when every file was audited (and none held a --fail-on
category), 1 when one did, 2 on an error (a WebP, HEIF or AVIF file not
audited included) or a usage error.
)";

// Shares the value 1 with exit_failed in cli.h, but here it reports a match, not a failure;
// exit_error likewise equals exit_usage.
constexpr int exit_found = 1;  // --fail-on: a listed category was found
constexpr int exit_error = 2;

// The order here is the order in which findings are printed. A category left out of this array
// could neither be named in --fail-on nor appear in the text output.
constexpr audit_category all_categories[] = {audit_category::location, audit_category::device,
                                             audit_category::time, audit_category::image,
                                             audit_category::text};

struct audit_options {
    bool recursive = false;
    bool json = false;
    unsigned jobs = 0;  // 0: one per core
    std::vector<audit_category> fail_on;
};

constexpr option_spec audit_option_specs[] = {{"--recursive", 'r', false},
                                              {"--verbose", 'v', false},
                                              {"--json", 0, false},
                                              {"--jobs", 'j', true},
                                              {"--fail-on", 0, true}};

std::optional<audit_category> parse_category(std::string_view name) {
    for (const audit_category c : all_categories) {
        if (same_letters(photometa::audit_category_name(c), name)) return c;
    }
    return std::nullopt;
}

// An empty text when the list was taken, else the usage error.
std::string parse_fail_on(std::string_view list, audit_options& o) {
    // Each pass takes one name off the front. "location,time" yields "location", leaves "time",
    // then yields "time" and leaves nothing. A trailing comma also leaves nothing, so "time," is
    // taken as "time".
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // Without a comma, find returns npos, and substr then takes the whole remaining list as
        // the last name.
        const std::string_view name = list.substr(0, comma);
        const auto category = parse_category(name);
        if (!category) {
            return "unknown category '" + display_name(name) +
                   "' (location, device, time, image or text)";
        }
        // Appends, so a repeated --fail-on adds to the earlier lists. A duplicate category does no
        // harm, as the gate only asks whether one of them is present.
        o.fail_on.push_back(*category);
        // The npos test is needed: npos + 1 wraps to 0, so substr would return the same list and
        // the loop would not end.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (o.fail_on.empty()) return "--fail-on needs a category";
    return {};
}

// ---- one file --------------------------------------------------------------

enum class audit_outcome { audited, failed, skipped, skipped_link };

using audit_job = planned_input;

struct audit_result {
    // Failure is the default, so a path that sets only a reason counts as an error; the
    // cannot_open case in audit_path relies on this.
    audit_outcome what = audit_outcome::failed;
    std::string reason;
    audit_report report;
};

// Turns the library's report into an outcome. An unsuitable file is passed over if a walk met it
// but fails if the user named it, so a directory may hold other files without causing exit status
// 2.
audit_result audit_path(const audit_job& job, const char* path) {
    audit_result r;
    r.report = photometa::audit_file(path);
    switch (r.report.status) {
        case audit_status::audited: r.what = audit_outcome::audited; break;
        case audit_status::not_jpeg_or_png:
            r.what = job.walked ? audit_outcome::skipped : audit_outcome::failed;
            r.reason = photometa::status_text(r.report.why);
            // The status text stands for a handled format or an unrecognized one. A recognized
            // format outside the handled set goes on to a reason that names it, such as "not
            // audited: TIFF (only ... are)".
            if (photometa::format_handled(r.report.format) ||
                r.report.format == photometa::image_format::none)
                break;
            r.reason = "not audited: " + std::string(photometa::format_name(r.report.format)) +
                       " (only " + std::string(handled_formats_and) + " are)";
            break;
        case audit_status::cannot_open: r.reason = photometa::status_text(r.report.why); break;
    }
    return r;
}

// A problem found while planning is returned before anything is opened. ELOOP and EINVAL mean that
// a walked file changed into a link or a non-regular file since the walk, which is a skip and not
// an error.
audit_result audit_one(const audit_job& job) {
    if (!job.problem.empty()) return {audit_outcome::failed, job.problem, {}};
    const opened_input opened = open_input(job);
    if (opened.error == ELOOP) return {audit_outcome::skipped_link, {}, {}};
    // The reason stays empty, and report() then passes over the file without counting or naming
    // it.
    if (opened.error == EINVAL) return {audit_outcome::skipped, {}, {}};
    if (opened.error != 0) return {audit_outcome::failed, plain_reason(opened.error), {}};
    // `opened` must stay alive through this call: the path text belongs to it, and for a walked
    // file so do the descriptors.
    return audit_path(job, opened.path.c_str());
}

// ---- printing --------------------------------------------------------------

// The findings of one category after another, each in file order.
std::vector<const audit_finding*> by_category(const audit_report& report) {
    // The pointers refer into report.findings, so the list is usable only while that report exists
    // and its findings are not changed.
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
        // Pads the category to a ten-character column: an eight-letter name gets two spaces, a
        // four-letter one six. A name must not exceed ten characters, since the subtraction is
        // unsigned and would wrap to a huge count.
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
    skip_notes skips;
    bool gate_tripped = false;
};

// Handles one result: skips go to the notes and failures to the count, both returning early, so
// the gate and the text block see audited files only. Skipped files get no JSON line, while a
// failed one gets both a JSON line and a message.
void report(const audit_options& o, const audit_job& job, const audit_result& r, bool& first,
            audit_totals& t) {
    switch (r.what) {
        case audit_outcome::skipped:
            if (!r.reason.empty()) t.skips.skip(job.shown, r.reason);
            return;
        case audit_outcome::skipped_link:
            t.skips.skip(job.shown, "symbolic link (never followed)", true);
            return;
        case audit_outcome::failed:
            ++t.failed;
            if (o.json) print_json(job, r);
            // Pushes out buffered results before the error message, so that the two streams keep
            // their order when they share a terminal.
            std::cout.flush();
            print_file_error(job.shown, r.reason);
            return;
        case audit_outcome::audited: break;
    }
    // Done before the JSON return, so --fail-on works the same in both output forms.
    for (const audit_category c : o.fail_on) t.gate_tripped = t.gate_tripped || r.report.has(c);
    if (o.json) return print_json(job, r);
    // The blank line goes before every block but the first, which leaves none trailing. Failures
    // and skips don't touch the flag.
    if (!first) std::cout << '\n';
    first = false;
    print_block(job, r.report);
}

}  // namespace

int run_audit(arguments args) {
    const auto parsed = parse_arguments("audit", args, audit_option_specs);
    if (!parsed) return exit_usage;
    if (parsed->help) return std::cout << audit_help, exit_ok;
    audit_options o;
    audit_totals t;
    for (const given_option& given : parsed->options) {
        // Reset for each option, so the first bad value ends the command before any file is
        // opened.
        std::string error;
        if (given.name == "--recursive") o.recursive = true;
        if (given.name == "--verbose") t.skips.verbose = true;
        if (given.name == "--json") o.json = true;
        if (given.name == "--fail-on") error = parse_fail_on(given.value, o);
        if (given.name == "--jobs") {
            const auto jobs = parse_jobs(given.value);
            if (jobs)
                o.jobs = *jobs;
            else
                error = "-j takes a number of files from 1 to 1024, not '" +
                        display_name(given.value) + "'";
        }
        if (!error.empty()) {
            print_usage_error("audit", error);
            return exit_usage;
        }
    }

    const input_plan plan = plan_inputs(parsed->files, o.recursive);
    t.skips.links(plan.symbolic_links);
    // A worker holds the file, the directories on its way and the audit's own.
    constexpr unsigned descriptors_per_worker = 6;
    constexpr unsigned reserved_descriptors = 16;
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The
    // reserve grows with the walked roots and the named files, since the plan keeps roots and
    // stream copies open: one root and three names reserve 16 + 1 + 3 = 20.
    const unsigned workers = descriptor_bounded_jobs(
        o.jobs == 0 ? std::max(1u, std::thread::hardware_concurrency()) : o.jobs,
        descriptors_per_worker,
        reserved_descriptors + static_cast<unsigned>(plan.roots.size() + parsed->files.size()));
    bool first = true;
    run_in_order<audit_result>(
        plan.inputs.size(), workers,
        [&](std::size_t i) {
            // An exception becomes a failed result for this input alone, so the remaining files
            // are still audited and reported.
            try {
                return audit_one(plan.inputs[i]);
            } catch (const std::exception& e) {
                return audit_result{audit_outcome::failed, e.what(), {}};
            }
        },
        [&](std::size_t i, audit_result&& r) { report(o, plan.inputs[i], r, first, t); },
        [](std::size_t) {});
    std::cout.flush();
    t.skips.report("file that is not a " + std::string(handled_formats),
                   "files that are not " + std::string(handled_formats));
    // Errors outrank the gate: with one unreadable file and one match the status is 2, not 1.
    if (t.failed > 0) return exit_error;
    return t.gate_tripped ? exit_found : exit_ok;
}

std::vector<std::string> location_left(const char* path, int level) {
    return photometa::audit_kept_labels(photometa::audit_file(path), level);
}

}  // namespace cli
