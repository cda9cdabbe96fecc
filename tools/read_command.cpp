// photometa read: the EXIF summary of each JPEG, PNG, WebP, HEIF, GIF or JPEG XL file, as
// JSON lines, one JSON array or CSV.
#include <photometa.h>

#include <iostream>

#include "cli.h"

namespace cli {

namespace {

constexpr std::string_view read_help =
    R"(usage: photometa read [-r] [-v] [--lines | --json | --csv] FILE...

Print the EXIF summary of each JPEG, PNG, WebP, HEIF or AVIF file as compact
JSON, for example
  {"make":"Canon","model":"EOS 5D","gps_lat":35.658581,"gps_lon":139.745433}
"{}" when the file has no EXIF data. One file, named alone, prints the
document as the library gives it, {"error":"..."} included; several files,
-r or --lines print one object per line: {"file":NAME,"exif":{...}} or
{"file":NAME,"error":REASON}. Bytes of a file name that are not UTF-8 appear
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

enum class shape { bare, lines, array, csv };

constexpr std::string_view csv_columns[] = {"make",        "model",   "datetime", "gps_lat",
                                            "gps_lon",     "gps_alt", "width",    "height",
                                            "orientation", "software"};

// One CSV field, quoted when it must be.
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The value of `key` in the library's flat summary (strings decoded), or
// nothing; the library's keys never occur inside its escaped strings.
std::optional<std::string> member(std::string_view document, std::string_view key) {
    const std::string pattern = "\"" + std::string(key) + "\":";
    std::size_t at = document.find(pattern);
    while (at != std::string_view::npos && at > 0 && document[at - 1] != '{' &&
           document[at - 1] != ',') {
        at = document.find(pattern, at + 1);
    }
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = document.substr(at + pattern.size());
    if (!rest.starts_with('"')) return std::string(rest.substr(0, rest.find_first_of(",}")));
    std::string out;
    for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] != '\\' || i + 1 >= rest.size()) {
            out += rest[i];
            continue;
        }
        const char e = rest[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i + 4 >= rest.size()) return out;
                char32_t code = 0;
                for (int k = 1; k <= 4; ++k) {
                    const char h = rest[i + static_cast<std::size_t>(k)];
                    code = code * 16 +
                           static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                }
                i += 4;
                append_utf8(out, code);
                break;
            }
            default: out += e; break;
        }
    }
    return out;
}

void print_csv_row(std::string_view file, std::string_view document, std::string_view reason) {
    std::cout << csv_field(file);
    for (const std::string_view column : csv_columns) {
        std::cout << ',';
        if (reason.empty()) std::cout << csv_field(member(document, column).value_or(""));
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
    if (shapes > 1) {
        print_usage_error("read", "give only one of --lines, --json and --csv");
        return exit_usage;
    }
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
            std::string document;
            std::string reason = problem;
            if (reason.empty()) {
                // The text lives in the library's buffer only until the next call.
                document = exif_read(path.c_str());
                if (document.starts_with("{\"error\""))
                    reason = read_error_reason(path.c_str(), document);
            } else {
                document = R"({"error":"cannot open file"})";
            }
            if (in.walked && document == unhandled_document) return skips.skip(in.shown, reason);
            const std::string file = json_string(in.shown);
            switch (form) {
                case shape::bare: std::cout << document << '\n'; break;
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
                        std::cout << (document.size() > 2 ? "," : "") << document.substr(1);
                    }
                    break;
                case shape::csv: print_csv_row(in.shown, document, reason); break;
            }
            first = false;
            if (!reason.empty()) {
                std::cout.flush();
                print_file_error(in.shown, reason);
                status = exit_failed;
            }
        });
    if (form == shape::array) std::cout << (first ? "]\n" : "\n]\n");
    std::cout.flush();
    skips.report("file that is not a " + std::string(handled_formats),
                 "files that are not " + std::string(handled_formats));
    return status;
}

}  // namespace cli
