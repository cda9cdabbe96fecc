// The one option parser of the command: every subcommand describes its
// options in a table and gets them back in the order given.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

using arguments = std::span<const std::string_view>;

struct option_spec {
    std::string_view long_name;  // "--recursive"
    char short_name = 0;         // 'r', or 0
    bool takes_value = false;
};

struct given_option {
    std::string_view name;  // the long name, whatever spelling was used
    std::string_view value;
};

struct parsed_arguments {
    std::vector<given_option> options;  // in the order given
    std::vector<std::string> files;
    bool help = false;
};

// "--name", "--name=V", "--name V", "-x", "-xV", "-x V" and flags combined
// ("-rf", "-rj4"); "--" ends the options and "-" is a file. An unknown option
// is a usage error that names the closest known one; so are no file and "-"
// named twice.
std::optional<parsed_arguments> parse_arguments(std::string_view command, arguments args,
                                                std::span<const option_spec> specs);

// The word among `candidates` that `word` most likely misspells, if any is
// close enough to say "did you mean".
std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> candidates);

// -j's value: a number of files from 1 to 1024.
std::optional<unsigned> parse_jobs(std::string_view text);

// Case-insensitive ASCII equality.
bool same_letters(std::string_view a, std::string_view b);

}  // namespace cli
