// What photometa strip says: the facts behind the summary, the progress
// line, each file's warnings or record, and the summary.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "audit/audit.h"
#include "read/read.h"
#include "strip_command.h"

namespace cli {

namespace {

using clock_type = std::chrono::steady_clock;

// What the audit finds in EXIF data (GPS, device names) and anywhere
// (location): the one source of what the summary says was there and is left.
void audited_facts(source_facts& facts, const photometa::audit_report& report) {
    // Set from this one report rather than accumulated, and true for a finding of whatever
    // category. The three flags below are ORed over the findings, so one match is enough and later
    // findings cannot clear it.
    facts.holding = !report.findings.empty();
    for (const photometa::audit_finding& f : report.findings) {
        const bool location = f.category == photometa::audit_category::location;
        // Must come before the EXIF test: a position kept outside EXIF sets `located` but not
        // `gps`, while one inside EXIF sets both.
        facts.located = facts.located || location;
        if (!photometa::in_exif(f)) continue;
        facts.gps = facts.gps || location;
        facts.device_names = facts.device_names || photometa::names_device(f);
    }
}

}  // namespace

// Only what the level's summary and warning need: each call reads the file.
source_facts facts_of(const char* input, int level) {
    source_facts facts;
    photometa::image_format format = photometa::image_format::none;
    photometa::file_format(input, format);
    facts.png = format == photometa::image_format::png;
    facts.in_place_format = photometa::walked_as(format) == photometa::image_format::heif;
    // At level all the source is not audited, so `gps`, `device_names`, `located` and `holding`
    // stay false for it. removed_text does not use the counts of GPS or device names at that
    // level.
    if (level != EXIF_STRIP_ALL) {
        audited_facts(facts, photometa::audit_file(input));
        // These cases are done: `exif` stays false and `orientation` stays 1. The orientation
        // warning belongs to level all, and the count of emptied files needs `exif` but is worded
        // only at levels all and private.
        if (facts.png || level == EXIF_STRIP_GPS) return facts;
    }
    photometa::exif_data rec{};
    bool found = false;
    // An unreadable summary is no failure of the strip. The facts gathered so far go back, with
    // orientation 1, so no orientation warning follows.
    if (photometa::file_summary(input, rec, found) != photometa::status::ok) return facts;
    // EXIF counts as present only if the summary yields at least one member; a block that gives
    // none leaves this false.
    facts.exif = !photometa::summary_members(rec).empty();
    // A HEIF's orientation lives in its image properties, a JPEG XL's in its
    // codestream header, which stay.
    if (!facts.in_place_format && format != photometa::image_format::jxl)
        facts.orientation = rec.has_orientation ? static_cast<int>(rec.orientation) : 1;
    return facts;
}

// Fills `left` and `kept` only. The source's `facts` are separate, and count compares the two to
// tell what was removed from what is still there.
void copy_facts(strip_result& r, const char* copy, int level) {
    const photometa::audit_report report = photometa::audit_file(copy);
    audited_facts(r.left, report);
    // Unlike `device_names`, this also takes names found outside EXIF. It stays false at the other
    // levels, which is why print_summary can name gps-device outright in its clause about the
    // camera.
    r.left.named = level == EXIF_STRIP_GPS_DEVICE &&
                   std::any_of(report.findings.begin(), report.findings.end(),
                               [](const auto& f) { return photometa::names_device(f); });
    r.kept = photometa::audit_kept_labels(report, level);
}

namespace {

// Hours appear only from 3600 seconds on, and the leading part is not padded: 75 gives "1:15",
// 3725 gives "1:02:05".
std::string clock_text(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 becomes 60 and shows as "1:00", never
    // as "0:60".
    const auto s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

// With 30 of 120 files done after 10 seconds the rate is 3, the other 90 need 30 seconds, and the
// text ends in ", 3 files/s, 0:30 left".
std::string progress_text(const progress_line& p, std::size_t done, clock_type::time_point now) {
    std::string text =
        "stripping " + std::to_string(done) + "/" + std::to_string(p.total) + " files";
    const double elapsed = std::chrono::duration<double>(now - p.start).count();
    // Both tests guard divisions: no elapsed time would break the rate, and no finished file would
    // make the rate zero and break the time left. Until both hold, only the count is shown.
    if (done > 0 && elapsed > 0) {
        const double rate = static_cast<double>(done) / elapsed;
        char buf[64];
        // Only the display is rounded. One file in 4 seconds shows "0 files/s", yet the time left
        // is still worked out from 0.25.
        std::snprintf(buf, sizeof buf, ", %.0f files/s, ", rate);
        // The subtraction is unsigned, so `done` must not exceed `total`; it would wrap to a huge
        // number of files.
        text += buf + clock_text(static_cast<double>(p.total - done) / rate) + " left";
    }
    return text;
}

}  // namespace

void draw_progress(progress_line& p, std::size_t done) {
    if (!p.enabled) return;
    const auto now = clock_type::now();
    // At most one redraw per 100 ms, however fast files finish. The first draw, and the first
    // after clear_progress, passes at once because `visible` is false. A draw dropped here is not
    // made up later.
    if (p.visible && now - p.drawn < std::chrono::milliseconds(100)) return;
    // Returns to the first column and erases to the end of the line, so a shorter text leaves no
    // tail of the longer one. There is no newline, so other output must be preceded by
    // clear_progress or it lands on the same line.
    std::cerr << "\r\x1b[K" << progress_text(p, done, now) << std::flush;
    p.drawn = now;
    p.visible = true;
}

void clear_progress(progress_line& p) {
    // Makes the call free when nothing is drawn: no escape sequence reaches standard error if the
    // line is disabled or already cleared.
    if (!p.visible) return;
    std::cerr << "\r\x1b[K" << std::flush;
    p.visible = false;
}

namespace {

std::string size_text(std::int64_t bytes) {
    std::string text = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // Small sizes need no second unit. Negative values also leave here, so the scaling below sees
    // only 1024 and up.
    if (bytes < 1024) return text;
    constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes) / 1024;
    // Starts at KiB, as the value was divided once already. 1572864 bytes give 1536, then 1.5 with
    // `unit` 1: "1572864 bytes (1.5 MiB)". The bound on `unit` keeps the index inside the table,
    // so larger values stay in TiB.
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
    char buf[32];
    std::snprintf(buf, sizeof buf, " (%.1f %s)", value, units[unit]);
    return text + buf;
}

}  // namespace

// Takes no lock, so calls on the same totals must not overlap. `force_replaces` and
// `not_stripped_named` are not touched here; they are the caller's to set.
void count(totals& t, const strip_result& r) {
    switch (r.what) {
        case outcome::stripped:
            // The sum is signed and net: a copy larger than its source contributes a negative
            // number and lowers the total.
            ++t.stripped, t.removed += r.removed;
            // Removed: found in the source's EXIF data and not in the copy's.
            t.gps += r.facts.gps && !r.left.gps ? 1 : 0;
            t.device_names += r.facts.device_names && !r.left.device_names ? 1 : 0;
            // Counted from the copy alone, whatever the source's facts say, so a file adds to
            // either `gps` or `gps_left`, not to both.
            t.gps_left += r.left.gps ? 1 : 0;
            t.still_located += r.left.located ? 1 : 0;
            t.still_named += r.left.named ? 1 : 0;
            t.still_holding += r.left.holding ? 1 : 0;
            // A PNG is judged by its size: only a copy smaller than the source counts as having
            // lost chunks.
            t.png_changed += r.facts.png && r.removed > 0 ? 1 : 0;
            // These files keep their size, so `removed` cannot show the change; EXIF data in the
            // source stands for it instead.
            t.emptied += r.facts.in_place_format && r.facts.exif ? 1 : 0;
            // Counts files, not blocks: a file with three blocks cleared whole adds 1.
            t.cleared_whole += r.cleared_whole > 0 ? 1 : 0;
            if (!r.kept.empty()) ++t.location_kept;
            break;
        case outcome::failed: ++t.failed; break;
        case outcome::skipped: ++t.skipped; break;
        case outcome::skipped_existing: ++t.existing; break;
        case outcome::not_stripped: ++t.not_stripped; break;
        case outcome::skipped_link: ++t.symbolic_links; break;
        case outcome::not_started: ++t.not_started; break;
    }
}

namespace {

std::string files_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

// What the level did, in words: a GPS level changes no sizes.
std::string removed_text(const totals& t, int level) {
    // These two levels are described by bytes, the GPS levels by numbers of files. A net total of
    // zero or less gives no "metadata removed" part.
    if (level == EXIF_STRIP_ALL || level == level_private) {
        std::string text = t.removed > 0 ? "metadata removed, " + size_text(t.removed) : "";
        if (t.emptied > 0) {
            text += (text.empty() ? "EXIF data emptied in " : ", EXIF data emptied in ") +
                    std::to_string(t.emptied) + " HEIF or AVIF " +
                    (t.emptied == 1 ? "file" : "files") + " (sizes unchanged)";
        }
        // Level all removes EXIF data only: other metadata a copy holds was not looked for.
        if (text.empty()) return t.still_holding > 0 ? "no EXIF data found" : "no metadata found";
        // The closing words are added only after something was removed; an empty text has already
        // returned above.
        return level == level_private ? text + "; only what shows the photo kept" : text;
    }
    std::string text;
    // The first part present carries the full wording and later ones are shortened. At gps-device,
    // 3 files with GPS and 2 with device names give "GPS removed from 3 files, device names from
    // 2".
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
    // "No ... found" only when neither the sources' EXIF data nor any copy holds it.
    if (t.gps_left > 0 || t.still_located > 0 || t.still_named > 0) return "nothing removed";
    return level == EXIF_STRIP_GPS ? "no GPS data found" : "no GPS data or device names found";
}

// Any value other than the three library levels reads as private.
std::string_view level_name(int level) {
    switch (level) {
        case EXIF_STRIP_ALL: return "all";
        case EXIF_STRIP_GPS: return "gps";
        case EXIF_STRIP_GPS_DEVICE: return "gps-device";
        default: return "private";
    }
}

}  // namespace

// Writes a single line. Clauses bring their own separator and appear only when their count is not
// zero, so a new one must do the same and stay before the final newline.
void print_summary(std::ostream& out, const totals& t, int level) {
    out << t.stripped << " stripped, " << t.failed << " failed";
    if (t.skipped > 0) out << ", " << t.skipped << " skipped (not " << handled_formats << ")";
    if (t.existing > 0) {
        out << ", " << t.existing << " skipped (the copy exists"
            << (t.force_replaces ? "; -f replaces it)" : ")");
    }
    if (t.not_stripped > 0)
        out << ", " << t.not_stripped
            << " not stripped (an image format the strip does not handle)";
    if (t.symbolic_links > 0) {
        out << ", " << t.symbolic_links
            << (t.symbolic_links == 1 ? " symbolic link skipped" : " symbolic links skipped");
    }
    if (t.not_started > 0) out << ", " << t.not_started << " not started (interrupted)";
    // Said only if a file was stripped, so a run of nothing but failures does not claim that no
    // metadata was found.
    if (t.stripped > 0) out << ": " << removed_text(t, level);
    if (t.cleared_whole > 0) {
        out << "; the EXIF of " << files_text(t.cleared_whole)
            << (t.cleared_whole == 1 ? " was" : " were")
            << " cleared whole (its directories could not be cleaned one by one)";
    }
    if (t.gps_left > 0) {
        out << "; EXIF GPS data left in " << files_text(t.gps_left) << " (see 'photometa audit')";
    }
    // Covers location data inside EXIF as well, so a copy counted in `gps_left` is counted here
    // too and both clauses can appear.
    if (t.still_located > 0) {
        out << "; " << files_text(t.still_located) << " still locate"
            << (t.still_located == 1 ? "s" : "") << " the photo (location data that --level "
            << level_name(level) << " keeps; --level private removes it)";
    }
    if (t.still_named > 0) {
        out << "; " << files_text(t.still_named) << " still name" << (t.still_named == 1 ? "s" : "")
            << " the camera (device names outside EXIF that --level gps-device keeps; --level "
               "private removes them)";
    }
    out << '\n';
}

namespace {

// The levels remove EXIF data; a position or place kept elsewhere stays.
void warn_location_left(const strip_job& job, const strip_result& r) {
    if (r.what != outcome::stripped || r.kept.empty()) return;
    std::string kept;
    for (const std::string& label : r.kept) kept += (kept.empty() ? "" : ", ") + label;
    std::cerr << "photometa: " << display_name(job.in.shown) << ": warning: kept: " << kept
              << " \u2014 the levels remove EXIF data only; see 'photometa audit'\n";
}

// The orientation lives in the EXIF data that level all leaves out.
void warn_orientation(const strip_job& job, const strip_result& r, int level) {
    // Orientation 1 needs no rotation, so losing it changes nothing. It is also the value facts_of
    // leaves for HEIF, JPEG XL and unreadable EXIF, which therefore give no warning.
    if (level != EXIF_STRIP_ALL || r.what != outcome::stripped || r.facts.orientation == 1) return;
    std::cerr << "photometa: " << display_name(job.in.shown) << ": warning: orientation "
              << r.facts.orientation
              << " removed with the EXIF data, so viewers show the photo unrotated; "
                 "--level private keeps it\n";
}

// Two outcomes share the word "skipped"; in a record the reason tells them apart.
std::string_view status_word(outcome what) {
    switch (what) {
        case outcome::stripped: return "stripped";
        case outcome::failed: return "failed";
        case outcome::skipped: return "skipped";
        case outcome::skipped_link: return "skipped";
        case outcome::skipped_existing: return "exists";
        case outcome::not_stripped: return "not stripped";
        case outcome::not_started: return "not started";
    }
    return "failed";
}

void print_record(const strip_job& job, const strip_result& r, int level) {
    std::cout << "{\"file\":" << json_string(job.in.shown);
    if (!job.output.empty()) std::cout << ",\"output\":" << json_string(job.output);
    std::cout << ",\"status\":" << json_string(status_word(r.what));
    if (r.what == outcome::stripped) {
        // A copy that grew is reported as 0: a `removed` of -120 prints 0 here, though count still
        // adds -120 to the totals. The type is spelled out because std::max needs both arguments
        // alike and the literal is an int.
        std::cout << ",\"bytes_removed\":" << std::max<std::int64_t>(0, r.removed) << ",\"kept\":[";
        for (std::size_t i = 0; i < r.kept.size(); ++i) {
            std::cout << (i == 0 ? "" : ",") << json_string(r.kept[i]);
        }
        std::cout << ']';
        // Cleared blocks are counted only at the GPS levels, so elsewhere the field is left out
        // instead of showing a 0 that nobody measured.
        if (level == EXIF_STRIP_GPS || level == EXIF_STRIP_GPS_DEVICE)
            std::cout << ",\"cleared_whole\":" << r.cleared_whole;
    }
    // For a failure this is the whole text; for `not_stripped` it holds just the format's name,
    // which is wrapped in a sentence below. The skipped outcomes get fixed texts, and an empty
    // reason drops the field.
    std::string reason = r.reason;
    if (r.what == outcome::not_stripped)
        reason = r.reason + " (only " + std::string(handled_formats_and) + " are stripped)";
    if (r.what == outcome::skipped) reason = "not a " + std::string(handled_formats) + " file";
    if (r.what == outcome::skipped_link) reason = "symbolic link (never followed)";
    if (r.what == outcome::skipped_existing) reason = "the copy exists";
    if (!reason.empty()) std::cout << ",\"reason\":" << json_string(reason);
    std::cout << "}\n";
}

}  // namespace

// The record goes out before any message about the same file. `quiet` is not consulted here, so it
// silences neither warnings nor errors.
void report_file(const strip_job& job, const strip_result& r, const strip_options& o) {
    if (o.json) print_record(job, r, o.level);
    switch (r.what) {
        // Flushed first so that the file's record precedes its error when both streams end up in
        // the same place.
        case outcome::failed: std::cout.flush(), print_file_error(job.in.shown, r.reason); break;
        case outcome::not_stripped:
            print_file_error(job.in.shown, "not stripped: " + r.reason + " (only " +
                                               std::string(handled_formats_and) + " are)");
            break;
        case outcome::skipped:
            // A walk may pass many files that are not images, so they are named only on request;
            // print_summary still counts them.
            if (o.verbose) {
                print_file_error(job.in.shown,
                                 "skipped: not a " + std::string(handled_formats) + " file");
            }
            break;
        case outcome::skipped_link:
            if (o.verbose)
                print_file_error(job.in.shown, "skipped: symbolic link (never followed)");
            break;
        case outcome::skipped_existing:
            // Asked for with --skip-existing; else said, with what replaces it.
            if (o.verbose || !o.skip_existing) {
                print_file_error(job.in.shown, "skipped: " + display_name(job.output) + " exists" +
                                                   (o.skip_existing ? "" : " (-f replaces it)"));
            }
            break;
        case outcome::stripped:
            // Both warnings can apply to one file at level all; each checks for itself whether it
            // has anything to say.
            warn_orientation(job, r, o.level);
            warn_location_left(job, r);
            // Gives the number of blocks in this file, whereas the summary gives the number of
            // files and does so without `verbose`.
            if (o.verbose && r.cleared_whole > 0) {
                print_file_error(job.in.shown,
                                 "EXIF cleared whole: " + std::to_string(r.cleared_whole) +
                                     (r.cleared_whole == 1 ? " block" : " blocks") +
                                     " (its directories could not be cleaned one by one)");
            }
            break;
        // No message per file: an interrupt could leave a long list of these, and the summary
        // gives their number.
        case outcome::not_started: break;
    }
}

}  // namespace cli
