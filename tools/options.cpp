// Options the way cp, grep and exiftool users type them.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "cli.h"

namespace cli {

namespace {

// Letters added, dropped, changed or swapped with a neighbour ("aduit").
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // The table is one flat vector of a.size() + 1 rows, w cells wide; cell i * w + j holds the
    // cost of turning the first i letters of a into the first j letters of b.
    const std::size_t w = b.size() + 1;
    std::vector<std::size_t> d((a.size() + 1) * w);
    for (std::size_t i = 0; i <= a.size(); ++i) d[i * w] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = d[(i - 1) * w + j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            std::size_t best = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, change});
            // A swap looks two rows and two columns back, hence the guard on i and j. Between
            // "aduit" and "audit" it turns "du" into "ud" at a cost of 1, where two changes would
            // cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                best = std::min(best, d[(i - 2) * w + j - 2] + 1);
            }
            d[i * w + j] = best;
        }
    }
    return d[a.size() * w + b.size()];
}

std::string unknown_option(std::string_view arg, std::span<const option_spec> specs) {
    std::string text = "unknown option '" + display_name(arg) + "'";
    // Only long options get a hint; a single letter is too short for a useful guess.
    if (!arg.starts_with("--")) return text;
    const std::string_view name = arg.substr(0, arg.find('='));
    // take_option answers --help itself, so it is added here by hand to be among the words that
    // can be suggested.
    std::vector<std::string_view> names{"--help"};
    for (const option_spec& s : specs) names.push_back(s.long_name);
    if (const auto near = closest_word(name, names))
        text += " (did you mean '" + std::string(*near) + "'?)";
    return text;
}

// The pointer refers into the caller's table and is null when no entry has this name.
const option_spec* find_long(std::span<const option_spec> specs, std::string_view name) {
    const auto it = std::find_if(specs.begin(), specs.end(),
                                 [&](const option_spec& s) { return s.long_name == name; });
    return it == specs.end() ? nullptr : &*it;
}

const option_spec* find_short(std::span<const option_spec> specs, char c) {
    const auto it = std::find_if(specs.begin(), specs.end(),
                                 [&](const option_spec& s) { return s.short_name == c; });
    return it == specs.end() ? nullptr : &*it;
}

// One argument that starts with '-': an empty text when taken, else the error.
std::string take_option(arguments args, std::size_t& at, std::span<const option_spec> specs,
                        parsed_arguments& out) {
    const std::string_view arg = args[at];
    // Moving `at` forward keeps parse_arguments from reading the value again as a file or an
    // option. The next argument is taken even when it starts with '-', so "-o -" works.
    const auto value_after = [&](std::string_view& value) {
        if (at + 1 >= args.size()) return false;
        value = args[++at];
        return true;
    };
    if (arg.starts_with("--")) {
        const std::size_t equals = arg.find('=');
        const std::string_view name = arg.substr(0, equals);
        // "--help=x" does not count as help; it goes on to the table like other names.
        if (name == "--help" && equals == std::string_view::npos) return out.help = true, "";
        const option_spec* spec = find_long(specs, name);
        if (spec == nullptr) return unknown_option(arg, specs);
        std::string_view value;
        if (!spec->takes_value) {
            if (equals != std::string_view::npos) return std::string(name) + " takes no value";
        } else if (equals != std::string_view::npos) {
            // "--level=" gives an empty value rather than a missing one, so the subcommand has to
            // judge empty text itself.
            value = arg.substr(equals + 1);
        } else if (!value_after(value)) {
            return std::string(name) + " needs a value";
        }
        // The table's long name is stored, so callers compare one spelling only. Name and value
        // are views into specs and args, which must outlive the result.
        out.options.push_back({spec->long_name, value});
        return {};
    }
    // Short options, possibly several: "-rf", "-j4", "-rj 4".
    for (std::size_t i = 1; i < arg.size(); ++i) {
        // This comes before the table lookup, so a spec with the short name 'h' would never be
        // reached.
        if (arg[i] == 'h') {
            out.help = true;
            continue;
        }
        const option_spec* spec = find_short(specs, arg[i]);
        if (spec == nullptr) {
            // "-x" alone is reported as it stands; inside a group such as "-rx" the message names
            // both the letter and the whole argument.
            return i == 1 && arg.size() == 2
                       ? unknown_option(arg, specs)
                       : "unknown option '-" + display_name(arg.substr(i, 1)) + "' in '" +
                             display_name(arg) + "'";
        }
        if (!spec->takes_value) {
            out.options.push_back({spec->long_name, {}});
            continue;
        }
        // The rest of the argument is the value: "-j4" gives "4". When nothing is left, as in "-rj
        // 4", the next argument is used.
        std::string_view value = arg.substr(i + 1);
        if (value.empty() && !value_after(value)) {
            return "-" + std::string(1, arg[i]) + " needs a value";
        }
        out.options.push_back({spec->long_name, value});
        // The letters after this one were its value, so they must not be read as further options.
        break;
    }
    return {};
}

}  // namespace

std::optional<unsigned> parse_jobs(std::string_view text) {
    unsigned n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars takes no leading space or sign here and reports overflow as an error. Comparing
    // `end` with the end of the text turns down "4x", and the range turns down 0 and 1025.
    if (error != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024) {
        return std::nullopt;
    }
    return n;
}

bool same_letters(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b as far as a goes. The cast matters
    // since std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> candidates) {
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const std::string_view c : candidates) {
        const std::size_t d = edit_distance(word, c);
        // The strict comparison lets the earlier candidate win a tie.
        if (!best || d < best_distance) best = c, best_distance = d;
    }
    // A third of the word may be wrong, at least one letter, at most three.
    const std::size_t allowed = std::clamp<std::size_t>(word.size() / 3, 1, 3);
    // Distance 0 means the word is itself a candidate, so there is nothing to suggest, as with
    // "--help" in "--help=x". For the ten characters of "--recursve" up to three edits are
    // allowed.
    if (!best || best_distance == 0 || best_distance > allowed) return std::nullopt;
    return best;
}

std::optional<parsed_arguments> parse_arguments(std::string_view command, arguments args,
                                                std::span<const option_spec> specs) {
    parsed_arguments out;
    bool options_done = false;
    for (std::size_t at = 0; at < args.size(); ++at) {
        const std::string_view arg = args[at];
        // "-" has to be tested before the '-' prefix, or standard input would be taken for an
        // option without letters.
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            out.files.emplace_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (const std::string error = take_option(args, at, specs, out); !error.empty()) {
            print_usage_error(command, error);
            return std::nullopt;
        }
    }
    // Help needs no files, so it returns before the checks below. An unknown option anywhere on
    // the line has already ended the parse, even after --help.
    if (out.help) return out;
    if (out.files.empty()) {
        print_usage_error(command, "no files given");
        return std::nullopt;
    }
    if (std::count(out.files.begin(), out.files.end(), "-") > 1) {
        print_usage_error(command, "standard input ('-') can be named only once");
        return std::nullopt;
    }
    return out;
}

}  // namespace cli
