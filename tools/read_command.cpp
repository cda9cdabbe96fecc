// photometa read: the EXIF summary of each JPEG, PNG, WebP or HEIF file, as
// JSON lines, one JSON array or CSV.
#include <iostream>

#include "cli.h"
#include "read/read.h"

namespace cli {

namespace {

// Prints the EXIF summary of each input in one of four shapes. run_read settles the shape from the
// options, plans all inputs, and lets for_each_opened call its lambda with each one's path or
// problem. The lambda reduces every outcome to either a filled record or a non-empty reason, and
// the printing branches on that reason alone. Whatever surrounds the entries, the array's brackets
// or the CSV header, is printed outside the lambda, while `first` and `status` carry over from one
// input to the next.
constexpr std::string_view read_help =
    R"(usage: photometa read [-r] [-v] [--lines | --json | --csv] FILE...

Print the EXIF summary of each JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL
file as compact JSON, for example
  {"make":"Canon","model":"EOS 5D","gps_lat":35.658581,"gps_lon":139.745433}
"{}" when the file has no EXIF data, {"error":REASON} when it cannot be
read. Several files, -r or --lines print one object per line:
{"file":NAME,"exif":{...}} or {"file":NAME,"error":REASON}. Bytes of a file name that are not UTF-8 appear
as the escapes \udc80..\udcff. "-" reads standard input.

  -r, --recursive  walk directories; files in them that are not JPEG, PNG,
                   WebP, HEIF, GIF or JPEG XL are skipped, and so are
                   symbolic links (never followed)
  -v, --verbose    name each skipped file with the reason
  --lines          one {"file":...} object per line whatever the count
  --json           one JSON array of objects, each the summary with a "file"
                   member first: [{"file":NAME,"make":...}, ...], or
                   {"file":NAME,"error":REASON}
  --csv            a header line, then one line per file: file, make, model,
                   datetime, gps_lat, gps_lon, gps_alt, width, height,
                   orientation, software, error

Exit status: 0 when every file gave a summary, 1 when any gave an error.
)";

constexpr option_spec read_options[] = {{"--recursive", 'r', false},
                                        {"--verbose", 'v', false},
                                        {"--lines", 0, false},
                                        {"--json", 0, false},
                                        {"--csv", 0, false}};

// `bare` has no option of its own: it is the default for one file and gives way to `lines` for
// several files or a walk.
enum class shape { bare, lines, array, csv };

// Both the header and the rows run through this list, which keeps them aligned. A name must equal
// the one summary_members uses, or its column stays empty.
constexpr std::string_view csv_columns[] = {"make",        "model",   "datetime", "gps_lat",
                                            "gps_lon",     "gps_alt", "width",    "height",
                                            "orientation", "software"};

// One CSV field, quoted when it must be.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    // Inner quotes are doubled: EOS "5D" becomes "EOS ""5D""", the last of the three closing
    // quotes ending the field.
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
}

void print_csv_row(std::string_view file, const photometa::exif_data* rec,
                   std::string_view reason) {
    // Without a record the list stays empty, so a failed file still gets all ten columns, empty,
    // and its reason lands under "error".
    std::vector<std::pair<std::string_view, std::string>> members;
    if (rec != nullptr) members = photometa::summary_members(*rec);
    std::cout << csv_field(file);
    for (const std::string_view column : csv_columns) {
        // Written before the search, so a member the summary lacks leaves an empty field rather
        // than shifting the row.
        std::cout << ',';
        for (const auto& [name, value] : members)
            if (name == column) std::cout << csv_field(value);
    }
    std::cout << ',' << csv_field(reason) << '\n';
}

}  // namespace

int run_read(arguments args) {
    const auto parsed = parse_arguments("read", args, read_options);
    if (!parsed) return exit_usage;
    if (parsed->help) return std::cout << read_help, exit_ok;
    bool recursive = false;
    skip_notes skips;
    shape form = shape::bare;
    int shapes = 0;
    for (const given_option& o : parsed->options) {
        if (o.name == "--recursive") recursive = true;
        if (o.name == "--verbose") skips.verbose = true;
        if (o.name == "--lines") form = shape::lines, ++shapes;
        if (o.name == "--json") form = shape::array, ++shapes;
        if (o.name == "--csv") form = shape::csv, ++shapes;
    }
    // Counts options, not different shapes, so --csv given twice is refused as well.
    if (shapes > 1) {
        print_usage_error("read", "give only one of --lines, --json and --csv");
        return exit_usage;
    }
    // --json and --csv keep their shape whatever the number of files.
    if (form == shape::bare && (parsed->files.size() > 1 || recursive)) form = shape::lines;

    const input_plan plan = plan_inputs(parsed->files, recursive);
    skips.links(plan.symbolic_links);
    int status = exit_ok;
    bool first = true;
    if (form == shape::array) std::cout << '[';
    if (form == shape::csv) {
        std::cout << "file";
        for (const std::string_view column : csv_columns) std::cout << ',' << column;
        std::cout << ",error\n";
    }
    for_each_opened(
        plan, skips,
        [&](const planned_input& in, const std::string& path, const std::string& problem) {
            photometa::exif_data rec{};
            bool found = false;
            std::string reason = problem;
            // With a problem already known the library is not called. not_found is only a filler
            // then: it keeps the input out of the skip below, and the known reason is kept because
            // the checks that follow need an empty one.
            const photometa::status result = reason.empty()
                                                 ? photometa::file_summary(path.c_str(), rec, found)
                                                 : photometa::status::not_found;
            // The read refuses a file's EXIF data, not the file.
            if (reason.empty() && result == photometa::status::damaged)
                reason = "invalid EXIF data";
            // Only fills an empty reason, so the wording for damaged data just above is not
            // overwritten.
            if (reason.empty() && result != photometa::status::ok)
                reason = reason_of(result, path.c_str());
            // Leaves before anything is printed and before `first` changes, so a skipped file puts
            // no stray comma in the array and does not affect the exit status. A file named by the
            // user goes on and is reported as an error.
            if (in.walked && result == photometa::status::unsupported_format)
                return skips.skip(in.shown, reason);
            char summary[photometa::json_buf_size];
            if (reason.empty()) photometa::exif_data_json(rec, summary, sizeof summary);
            // Points into `summary`, so it is valid only within this call; after an error the
            // buffer was never filled and must not be read.
            const std::string_view document =
                reason.empty() ? std::string_view(summary) : std::string_view();
            const std::string file = json_string(in.shown);
            switch (form) {
                case shape::bare:
                    if (reason.empty()) {
                        std::cout << document << '\n';
                    } else {
                        std::cout << "{\"error\":" << json_string(reason) << "}\n";
                    }
                    break;
                case shape::lines:
                    if (reason.empty()) {
                        std::cout << "{\"file\":" << file << ",\"exif\":" << document << "}\n";
                    } else {
                        std::cout << "{\"file\":" << file << ",\"error\":" << json_string(reason)
                                  << "}\n";
                    }
                    break;
                case shape::array:
                    std::cout << (first ? "\n" : ",\n") << "{\"file\":" << file;
                    if (!reason.empty()) {
                        std::cout << ",\"error\":" << json_string(reason) << '}';
                    } else {
                        // Joins the summary to the object already begun by dropping its "{":
                        // {"make":"Canon"} gives {"file":"a.jpg","make":"Canon"}. An empty summary
                        // "{}" has size 2, gets no comma and gives {"file":"a.jpg"}.
                        std::cout << (document.size() > 2 ? "," : "") << document.substr(1);
                    }
                    break;
                case shape::csv:
                    print_csv_row(in.shown, reason.empty() ? &rec : nullptr, reason);
                    break;
            }
            first = false;
            if (!reason.empty()) {
                // Keeps the message on standard error after the output it belongs to when both go
                // to one terminal.
                std::cout.flush();
                print_file_error(in.shown, reason);
                status = exit_failed;
            }
        });
    // With no entry printed, the opening bracket is still alone on its line and the result is
    // "[]"; otherwise the bracket goes on a line of its own.
    if (form == shape::array) std::cout << (first ? "]\n" : "\n]\n");
    std::cout.flush();
    skips.report("file that is not a " + std::string(handled_formats),
                 "files that are not " + std::string(handled_formats));
    return status;
}

}  // namespace cli
