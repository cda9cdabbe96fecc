// The pieces of photometa strip: the command (strip_command.cpp), the writers of one
// file (strip_write.cpp) and what is said about it (strip_report.cpp).
#pragma once

#include <photometa.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "tiff/levels.h"

namespace cli {

// The level that keeps only what shows the photo: the command's default.
constexpr int level_private = photometa::strip_private;

// strip's own status: every file was stripped, but a copy still holds
// location data outside what its level removes.
constexpr int exit_location_kept = 3;

enum class output_mode { unset, to_path, in_place, suffix };

struct strip_options {
    int level = level_private;
    output_mode mode = output_mode::unset;
    std::string target;  // -o's path or --suffix's text
    bool recursive = false;
    bool force = false;          // replace existing output files
    bool skip_existing = false;  // leave existing output files, and say so
    bool preserve_time = false;  // copies get the source's access and modification times
    bool quiet = false;          // no progress line, no summary
    bool json = false;           // one record per file on standard output
    bool verbose = false;        // name each skipped file
    unsigned jobs = 0;           // 0: one per core
};

struct strip_job {
    planned_input in;
    std::string output;
    bool to_stdout = false;    // the output is this command's standard output
    bool make_parent = false;  // the output's directory may still have to be made
};

enum class outcome {
    stripped,
    failed,
    skipped,           // not an image, in a walk
    skipped_link,      // swapped for a symbolic link since the walk
    skipped_existing,  // the copy is there (--skip-existing, or no -f)
    not_stripped,      // an image format the strip does not handle
    not_started,       // interrupted first
};

// What a source held, as far as the summary and the warnings tell.
struct source_facts {
    bool png = false;
    bool in_place_format = false;  // HEIF, AVIF: EXIF emptied where it lies, sizes unchanged
    bool exif = false;             // EXIF data the library reads
    bool gps = false;              // GPS data in EXIF, as the audit finds it
    bool device_names = false;     // make, model, software, serial number or owner in EXIF
    bool located = false;          // the copy's facts only: location data anywhere,
    bool named = false;            // at gps-device device names anywhere,
    bool holding = false;          // any metadata the audit lists
    int orientation = 1;
};

struct strip_result {
    outcome what = outcome::failed;
    std::string reason;        // why it failed, or the format not stripped
    std::int64_t removed = 0;  // bytes
    source_facts facts;
    std::vector<std::string> kept;    // location data (and at gps-device device names) left
    std::uint64_t cleared_whole = 0;  // levels gps, gps-device: EXIF blocks cleared whole
    source_facts left{};              // the copy's facts, from the audit that gave `kept`
};

// ---- strip_write.cpp ----------------------------------------------------------

// Strips one file to its output; `directories` serialises making them.
strip_result strip_one(const strip_job& job, const strip_options& o, std::mutex& directories);

// ---- strip_report.cpp ---------------------------------------------------------

source_facts facts_of(const char* input, int level);
// The copy's facts and what it still holds, from one audit of it.
void copy_facts(strip_result& r, const char* copy, int level);

struct totals {
    std::size_t stripped = 0;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    std::size_t existing = 0;
    bool force_replaces = false;  // say that -f replaces the copies that exist
    std::size_t not_stripped = 0;
    std::size_t not_stripped_named = 0;  // of those, named on the command line
    std::size_t location_kept = 0;       // copies that still hold what the level must tell of
    std::size_t still_located = 0;       // ... location data
    std::size_t still_named = 0;         // ... device names, at gps-device
    std::size_t still_holding = 0;       // ... any metadata the audit lists
    std::size_t symbolic_links = 0;
    std::size_t not_started = 0;
    std::int64_t removed = 0;
    std::size_t gps = 0;            // stripped files whose EXIF GPS data went
    std::size_t gps_left = 0;       // ... whose copy still has EXIF GPS data
    std::size_t device_names = 0;   // ... make, model or software
    std::size_t png_changed = 0;    // PNGs that lost chunks
    std::size_t emptied = 0;        // HEIF and AVIF files whose EXIF data was emptied
    std::size_t cleared_whole = 0;  // files with an EXIF block cleared whole
};

void count(totals& t, const strip_result& r);
void print_summary(std::ostream& out, const totals& t, int level);
// The warnings and errors of one file on standard error; its record on
// standard output under --json.
void report_file(const strip_job& job, const strip_result& r, const strip_options& o);

// A progress line on standard error while files remain.
struct progress_line {
    bool enabled = false;
    std::size_t total = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn{};
    bool visible = false;
};
void draw_progress(progress_line& p, std::size_t done);
void clear_progress(progress_line& p);

}  // namespace cli
