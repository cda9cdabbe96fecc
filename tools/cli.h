// The pieces the photometa command's units share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/image_format.h"
#include "options.h"
#include "util/errno_text.h"
#include "util/json_string.h"
#include "util/unique_fd.h"

namespace cli {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// ---- text.cpp: names and messages -----------------------------------------

using photometa::json_string;

// A file name safe to print on a terminal: control characters and bytes that
// are not UTF-8 appear as \xNN.
std::string display_name(std::string_view bytes);

// "photometa: FILE: REASON" on standard error.
void print_file_error(std::string_view file, std::string_view reason);

// A usage error on standard error, with the pointer to the command's help.
void print_usage_error(std::string_view command, std::string_view message);

// Whether a write to standard output failed; says so on standard error.
bool standard_output_failed();

// ---- reasons.cpp: why a file could not be used, in plain words ------------

using photometa::status;

// The formats the library reads and strips, as messages name them.
constexpr std::string_view handled_formats = photometa::handled_formats_or;
constexpr std::string_view handled_formats_and = photometa::handled_formats_and;

// The name of the image format the file's signature names ("TIFF", "GIF")
// when the library refuses it; nothing for the formats it handles, a file
// of no known format or one that cannot be read.
std::optional<std::string_view> refused_format(const char* path);

// What `s` means for the file at `path`: the status's text, and for an
// image of a refused format "not read: TIFF (only JPEG, PNG, WebP, HEIF, GIF and JPEG XL
// are)".
std::string reason_of(status s, const char* path);

// An errno value in the same plain words.
using photometa::plain_reason;

// ---- files.cpp: the files handed to the library ---------------------------

using photometa::unique_fd;

// The name through which the library opens the very file behind `fd`.
std::string descriptor_path(int fd);

// A file with no name in the temporary directory, gone when closed, whatever
// ends the command; errno in `error` on failure.
unique_fd open_unnamed_temporary(int& error);

// A stream (standard input, a pipe, a device) copied into an unnamed file,
// since the library takes paths; at most one byte past what it loads.
struct stream_copy {
    unique_fd file;
    std::string path;     // for the library
    std::string problem;  // why there is no copy
};
stream_copy copy_stream(int from);
// "-", or a FIFO or character device: read through a copy.
bool names_a_stream(const std::string& file);
stream_copy copy_named_stream(const char* path);

// Copies all of `from` (from its start) to `to`; errno in `error` on failure.
bool copy_file_to(int from, int to, int& error);

// A file of a walk opened again below its root (a directory descriptor), no
// step through a symbolic link: the walk never reads or writes outside the
// tree it was given.
struct opened_in_tree {
    unique_fd parent;  // the file's directory
    unique_fd file;
    std::string name;  // within parent
    int error = 0;     // EINVAL: no longer a regular file
};
opened_in_tree open_in_tree(int root, const std::filesystem::path& relative, int file_flags);

// How many workers fit in the descriptor limit, each using `per_job`.
unsigned descriptor_bounded_jobs(unsigned wanted, unsigned per_job, unsigned reserved);

// ---- tree_walk.cpp: directory walks ---------------------------------------

struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
};
std::optional<file_identity> identity_of(const std::string& path);

struct walked_file {
    std::string path;                // as shown: root/relative
    std::filesystem::path relative;  // below root
    std::string problem;             // a directory or entry that could not be read
};

struct walk_listing {
    std::vector<walked_file> files;
    std::vector<std::string> symbolic_links;  // met and passed over, never followed
};

struct walk_rules {
    std::optional<file_identity> leave_out;                // a directory not walked
    std::function<bool(std::string_view)> leave_out_file;  // by name
};

// Regular files below the directory open at `root_fd` (named `root`), in name
// order; symbolic links are counted only.
void walk_tree(const std::string& root, int root_fd, const walk_rules& rules,
               walk_listing& listing);

// One file a command was given or found in a walk.
struct planned_input {
    std::string shown;               // as named, or root/relative
    std::filesystem::path relative;  // below its root when walked, else its name
    int root = -1;                   // the walked directory, open in the plan
    bool walked = false;             // skipped, not failed, when not an image
    bool stream = false;             // standard input, a pipe or a device: read via `copy`
    std::string problem;             // known to fail before any work
    stream_copy copy;
};

struct input_plan {
    std::vector<planned_input> inputs;
    std::vector<unique_fd> roots;  // the walked directories, open for the workers
    std::vector<std::string> symbolic_links;
    bool any_directory = false;
};

// The named files in order, each directory replaced by its walk (with
// `recursive`, else a failing entry); streams copied.
input_plan plan_inputs(const std::vector<std::string>& files, bool recursive,
                       const walk_rules& rules = {});

// A planned input open for the library under `path`.
struct opened_input {
    std::string path;
    opened_in_tree tree;  // a walked file: its directory and descriptor
    int error = 0;        // ELOOP: a link swapped in; EINVAL: no longer a regular file
};
opened_input open_input(const planned_input& in);

// What a walk passed over: counted, and named with the reason under -v.
struct skip_notes;

// Calls `answer(input, path, problem)` for each input in turn, open for the
// library under `path` unless `problem` says why not; a walked file swapped
// for a link or a non-file since the walk is passed over.
void for_each_opened(const input_plan& plan, skip_notes& skips,
                     const std::function<void(const planned_input&, const std::string&,
                                              const std::string&)>& answer);

struct skip_notes {
    bool verbose = false;
    std::size_t not_images = 0;
    std::size_t symbolic_links = 0;
    void skip(std::string_view file, std::string_view reason, bool link = false);
    void links(const std::vector<std::string>& found);
    // "photometa: skipped 2 files that are not images, 1 symbolic link"
    void report(std::string_view one, std::string_view many) const;
};

// ---- commands --------------------------------------------------------------

int run_read(arguments args);
int run_gps(arguments args);
int run_supported(arguments args);
int run_strip(arguments args);
int run_audit(arguments args);

// audit_command.cpp: labels of what the audit finds in a copy stripped at
// `level` that it must be told of ("XMP position", "IPTC city", at level
// gps-device "XMP make"), each once.
std::vector<std::string> location_left(const char* path, int level);

}  // namespace cli
