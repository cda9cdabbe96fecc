// photometa against libexif, exiv2 and the limits no library can beat. Every
// contender's answer is checked against the others' before anything is timed,
// so a fast wrong answer shows up as a mismatch in the table; then Google
// Benchmark times them with the repetitions of all rows interleaved at random,
// and one table of medians and ratios is printed.
//
//   photometa_bench --inputs DIR [--smoke] [benchmark flags]
//
// DIR holds what bench/make-inputs makes; missing files are skipped. --smoke
// runs every row once, for the test run. Strip outputs go to a temporary
// directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "bench.h"
#include "photometa.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// One photo of the run. The flags steer planning: png skips the read tables and has a single level
// in the level loop, container drops the libexif contenders and the exiv2 edits, and reads_only
// keeps the photo out of both strip plans.
struct input {
    std::string name;
    std::string path;
    bool png;
    bool container;  // WebP or HEIF: photometa and exiv2 read it, libexif does not
    std::uintmax_t size;
    bool reads_only = false;  // a far-* photo: its EXIF past the first block, read only
};

// One line of the table. Several rows may show one measurement (the floor and
// the copies appear under every workload of their file).
struct row {
    // Rows with the same workload are printed as one block, so a workload's rows have to be added
    // one after another.
    std::string workload;
    std::string contender;
    // Key into the results map, equal to the name the benchmark was registered under. Giving two
    // rows the same key shows one timing twice without running it twice.
    std::string measurement;
    std::string baseline;  // the measurement of photometa's row in this workload
    std::string check;     // empty when the row's answer agreed with the others
    bool ours;             // a wrong answer here fails the run
};

// Times of one measurement in nanoseconds. Negative means not measured: median_ns stays at -1 when
// there is a single repetition, because no aggregate is reported then, and the tables fall back to
// single_ns.
struct result {
    double median_ns = -1;
    double single_ns = -1;
    // Standard deviation over mean as a fraction, so 0.031 is printed as 3.1%.
    double cv = -1;
    std::string error;
};

// Owns a unique directory from construction to destruction. Timed calls and the peak-memory
// children write into it, so it has to outlive both.
struct temp_dir {
    fs::path path;
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, otherwise the pattern would start at the root
        // directory. mkdtemp overwrites the six X characters in this buffer, so after the call the
        // pattern is the real path.
        std::string pattern =
            std::string(base && *base ? base : "/tmp") + "/photometa-bench.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Copying is forbidden because two owners would both remove the same directory.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() {
        // The error_code overload keeps remove_all from throwing out of a destructor, which would
        // end the program.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

using clock_type = std::chrono::steady_clock;

// Seconds as a double, the unit SetIterationTime expects.
double seconds_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Factor from a benchmark's reporting unit back to nanoseconds. GetAdjustedRealTime gives time per
// iteration in the run's own unit, so 12.5 in microseconds becomes 12.5 * 1e3 = 12500 ns.
double ns_per_unit(benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return 1.0;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kSecond: return 1e9;
    }
    return 1.0;
}

// Collects the medians instead of printing every repetition; shows progress.
class table_reporter : public benchmark::BenchmarkReporter {
   public:
    // Keeps a reference to the caller's map, which must live until the benchmarks have run.
    explicit table_reporter(std::map<std::string, result>& results) : results_(results) {}
    // Prints no context header. Returning true is still required, since false tells the library
    // not to run the benchmarks.
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // function_name is the plain registered name. The full run name also carries suffixes
            // such as /real_time or /manual_time, which would not match the keys held by the rows.
            result& r = results_[run.run_name.function_name];
            if (run.error_occurred) {
                // An error is kept beside any times already stored; the tables let it win over
                // them.
                r.error = run.error_message;
            } else if (run.run_type == Run::RT_Aggregate) {
                // Aggregates arrive as separate runs once a benchmark's repetitions are done. Mean
                // and standard deviation are ignored here.
                if (run.aggregate_name == "median")
                    r.median_ns = run.GetAdjustedRealTime() * ns_per_unit(run.time_unit);
                // The cv is a ratio, not a time, so it is taken raw: scaling it by the time unit
                // would make it meaningless.
                if (run.aggregate_name == "cv") r.cv = run.real_accumulated_time;
            } else {
                // With several repetitions each overwrites the one before, which does no harm
                // because the median is preferred whenever there is one.
                r.single_ns = run.GetAdjustedRealTime() * ns_per_unit(run.time_unit);
                if (progress_) std::fprintf(stderr, "\rbench: %zu runs", ++count_);
            }
        }
    }
    void Finalize() override {
        if (progress_) std::fprintf(stderr, "\n");
    }

   private:
    std::map<std::string, result>& results_;
    std::size_t count_ = 0;
    // Progress is drawn only when standard error is a terminal, so a redirected log gets no
    // carriage returns.
    bool progress_ = ::isatty(2) != 0;
};

// Picks the unit by size: 850 gives "850 ns", 12345 gives "12.3 us" and 25000000 gives "25.00 ms".
// Negative means not measured and gives a dash.
std::string format_time(double ns) {
    char buf[32];
    if (ns < 0) return "-";
    if (ns < 1e4)
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    else if (ns < 1e7)
        std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    return buf;
}

// Decimal units, so 48300 bytes print as "48 KB" and 2500000 as "2.5 MB".
std::string format_size(std::uintmax_t bytes) {
    char buf[32];
    if (bytes < 1000 * 1000)
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

// Takes the first "model name" line of /proc/cpuinfo, since the file repeats it per core. Where
// there is no such line or no such file the answer is "unknown CPU".
std::string cpu_model() {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown CPU";
    char line[512];
    std::string model = "unknown CPU";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) model = colon + 2;
            if (!model.empty() && model.back() == '\n') model.pop_back();
            break;
        }
    }
    std::fclose(f);
    return model;
}

// ---- the contenders, by operation ----

using read_fn = std::function<photo_fields(const char*)>;
using gps_fn = std::function<int(const char*)>;

// A contender as two operations: read returns the fields in one common form so answers can be
// compared, has_gps returns an int where 1 means yes, 0 no and a negative value failure.
struct reader {
    const char* name;
    read_fn read;
    gps_fn has_gps;
};

// The order matters. Index 0 must be photometa, because the planning code takes it as the baseline
// and as the row that can fail the run, and readers_of removes the others by position.
std::vector<reader> readers() {
    return {
        {"photometa",
         [](const char* p) { return fields_from_json(exif_read(p)).value_or(photo_fields{}); },
         [](const char* p) { return exif_has_gps(p); }},
        {"libexif exif_data_new_from_file", [](const char* p) { return libexif_read(p, true); },
         [](const char* p) { return libexif_has_gps(p, true); }},
        {"libexif loader, no fix-ups", [](const char* p) { return libexif_read(p, false); },
         [](const char* p) { return libexif_has_gps(p, false); }},
        {"exiv2 open+readMetadata", [](const char* p) { return exiv2_read(p); },
         [](const char* p) { return exiv2_has_gps(p); }},
    };
}

bool complete(const photo_fields& f) {
    return f.make && f.model && f.datetime && f.software && f.orientation && f.width && f.height &&
           f.gps_lat && f.gps_lon && f.gps_alt;
}

// Everything decided before the timing starts. Rows point to measurements by name, and a vector
// keeps the measurements in the order they were added.
struct plan {
    std::vector<row> rows;
    std::vector<std::string> notes;  // details of every mismatch
    std::vector<std::pair<std::string, std::function<void(benchmark::State&)>>> measurements;
    std::map<std::string, bool> manual_time;

    // Registers a measurement once: a second call with a known name is dropped and the first
    // function stays. This lets the floor be added under both "read" and "has_gps" of a photo yet
    // be timed once, so a name must always stand for the same work.
    void measure(const std::string& name, std::function<void(benchmark::State&)> fn, bool manual) {
        for (const auto& m : measurements) {
            if (m.first == name) return;
        }
        measurements.emplace_back(name, std::move(fn));
        // Manual means the function reports its own time through SetIterationTime; run turns this
        // into UseManualTime, and the two have to agree.
        manual_time[name] = manual;
    }
};

// Wraps a call that returns whether it worked. The call is captured by value because it runs long
// after the planning function that built it has returned, so the lambdas passed in must own their
// strings too.
template <typename F>
std::function<void(benchmark::State&)> timed(F call) {
    return [call](benchmark::State& state) {
        for (auto _ : state) {
            if (!call()) {
                // SkipWithError records the failure but does not leave the loop, hence the break.
                state.SkipWithError("the call failed");
                break;
            }
        }
    };
}

// A strip's output is removed before each call (untimed), so every call
// creates its file as a fresh upload would, and no earlier output's pages are
// written back during the next call.
template <typename F>
std::function<void(benchmark::State&)> timed_write(std::string out, F call) {
    return [out, call](benchmark::State& state) {
        for (auto _ : state) {
            ::unlink(out.c_str());
            // The clock spans the call alone. Both the removal above and the test of the result
            // below lie outside it.
            const auto start = clock_type::now();
            // The result is kept and tested after the clock stops, so a failing call still sets a
            // time for its iteration before the error is reported.
            const bool ok = call();
            state.SetIterationTime(seconds_between(start, clock_type::now()));
            if (!ok) {
                state.SkipWithError("the call failed");
                break;
            }
        }
        ::unlink(out.c_str());
    };
}

// exiv2 edits in place, so it gets a fresh copy first; `with_copy` says
// whether the copy's time counts.
std::function<void(benchmark::State&)> timed_exiv2(std::string src, std::string out, int level,
                                                   bool with_copy) {
    // Captures copies of both paths, the level and the flag, as the function outlives its caller's
    // locals.
    return [=](benchmark::State& state) {
        for (auto _ : state) {
            ::unlink(out.c_str());
            const auto start = clock_type::now();
            if (!copy_kernel(src.c_str(), out.c_str())) {
                state.SkipWithError("the copy failed");
                break;
            }
            const auto copied = clock_type::now();
            exiv2_strip_in_place(out.c_str(), level);
            const auto done = clock_type::now();
            // Both rows do the same work and differ in where the clock starts. With a copy of 4 ms
            // and an edit of 3 ms, with_copy reports 7 ms and its absence 3 ms.
            state.SetIterationTime(seconds_between(with_copy ? start : copied, done));
        }
        ::unlink(out.c_str());
    };
}

// Adds two lower bounds to a workload: a plain open, read and close of the photo's start, in two
// sizes. The names hold the input but not the workload, so the measurements are shared between
// workloads while the rows are added each time.
void add_floor(plan& p, const input& in, const std::string& workload, const std::string& base) {
    const std::string name = "floor/" + in.name;
    // A file shorter than the buffer can give no more than its size: a 10000-byte photo must
    // return 10000 here, a larger one 65536. Any other count marks the row as a short read.
    const std::size_t want = in.size < 65536 ? static_cast<std::size_t>(in.size) : 65536;
    const std::string path = in.path;
    p.rows.push_back({workload, "floor: open, 64 KiB read, close", name, base,
                      read_head(path.c_str()) == want ? "" : "short read", true});
    p.measure(name, timed([path, want] { return read_head(path.c_str()) == want; }), false);
    const std::string page_name = "floor-page/" + in.name;
    // The same rule with one 4096-byte page, so a 10000-byte photo must return 4096.
    const std::size_t page_want = in.size < 4096 ? static_cast<std::size_t>(in.size) : 4096;
    p.rows.push_back({workload, "floor: open, 4 KiB pread, close", page_name, base,
                      read_first_page(path.c_str()) == page_want ? "" : "short read", true});
    p.measure(page_name,
              timed([path, page_want] { return read_first_page(path.c_str()) == page_want; }),
              false);
}

// Whether row i's answer is held against row j's. On a WebP or HEIF, which
// exiv2 may not read, photometa's answer is judged by itself (every field,
// and the GPS test on the photo and on its copy) and exiv2's against it.
bool compared(const input& in, std::size_t i, std::size_t j) {
    // For a JPEG each pair of different contenders is compared, both ways. For a container only j
    // == 0 passes, so exiv2 is held against photometa and photometa against nobody, leaving it to
    // the completeness and GPS tests.
    return i != j && (!in.container || (i != 0 && j == 0));
}

std::vector<reader> readers_of(const input& in) {
    std::vector<reader> all = readers();
    // Removes positions 1 and 2, the two libexif entries, so a WebP is left with photometa and
    // exiv2. This depends on the order in readers.
    if (in.container) all.erase(all.begin() + 1, all.begin() + 3);  // libexif reads JPEG only
    // exiv2 0.27 has no reader of ISO base media files: it finds nothing in a HEIC.
    if (fs::path(in.name).extension() == ".heic") all.pop_back();
    return all;
}

// Plans the "read" and "has_gps" workloads of one photo. Each contender is called once, now, and
// its answer compared with the others'; the same calls are then queued for timing. A wrong answer
// does not stop the timing, it marks the row.
void plan_reads(plan& p, const input& in, const std::string& tmp) {
    const auto all = readers_of(in);
    const char* path = in.path.c_str();

    std::vector<photo_fields> got;
    // One untimed call per contender, made before any comparison since each answer may be needed
    // by several rows.
    for (const auto& r : all) got.push_back(r.read(path));
    const std::string workload = "read " + in.name;
    const std::string base = "read/" + in.name + "/" + all[0].name;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string check;
        for (std::size_t j = 0; j < all.size(); ++j) {
            // Names each contender that disagrees, as in "differs from A, B". When one of several
            // is wrong, its row lists the rest and each of theirs lists just the wrong one.
            if (compared(in, i, j) && !same_fields(got[i], got[j]))
                check += (check.empty() ? "differs from " : ", ") + std::string(all[j].name);
        }
        // Agreement alone is not enough, because contenders that miss the same tag would agree
        // with each other. The inputs must therefore carry the ten fields that complete asks for.
        if (check.empty() && !complete(got[i])) check = "missing fields";
        if (!check.empty())
            p.notes.push_back(workload + ", " + all[i].name + ": " + describe(got[i]));
        const std::string name = "read/" + in.name + "/" + all[i].name;
        p.rows.push_back(
            {workload, i == 0 ? "photometa exif_read" : all[i].name, name, base, check, i == 0});
        const read_fn fn = all[i].read;
        const std::string file = in.path;
        // photometa is timed on exif_read itself. Its reader entry also parses the JSON into
        // fields, which is the bench's own work and would be charged to the library.
        if (i == 0) {
            p.measure(name, timed([file] { return exif_read(file.c_str())[0] == '{'; }), false);
        } else {
            p.measure(name, timed([fn, file] {
                          // Without DoNotOptimize the compiler might drop work whose result is
                          // unused. The call counts as successful whatever it returns, since the
                          // answer was checked above.
                          benchmark::DoNotOptimize(fn(file.c_str()));
                          return true;
                      }),
                      false);
        }
    }
    add_floor(p, in, workload, base);

    // The GPS test answers 1 on the photo and 0 on its GPS-stripped copy.
    const std::string stripped = tmp + "/gps-check-" + in.name;
    // The copy comes from photometa's own strip. If that fails the second answer is set to -2, so
    // no pair can equal {1, 0} and each contender's row is marked wrong.
    const bool have_stripped = exif_strip(path, stripped.c_str(), EXIF_STRIP_GPS) == 0;
    std::vector<std::pair<int, int>> answers;
    for (const auto& r : all)
        answers.emplace_back(r.has_gps(path), have_stripped ? r.has_gps(stripped.c_str()) : -2);
    const std::string gps_workload = "has_gps " + in.name;
    const std::string gps_base = "has_gps/" + in.name + "/" + all[0].name;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::string check;
        for (std::size_t j = 0; j < all.size(); ++j) {
            if (compared(in, i, j) && answers[i] != answers[j])
                check += (check.empty() ? "differs from " : ", ") + std::string(all[j].name);
        }
        // Catches the case where the contenders agree on a wrong answer, such as {1, 1} when the
        // copy still has its GPS data.
        if (check.empty() && answers[i] != std::pair{1, 0}) check = "wrong answer";
        if (!check.empty()) {
            p.notes.push_back(gps_workload + ", " + all[i].name + ": " +
                              std::to_string(answers[i].first) + " on the photo, " +
                              std::to_string(answers[i].second) + " on its GPS-stripped copy");
        }
        const std::string name = "has_gps/" + in.name + "/" + all[i].name;
        p.rows.push_back({gps_workload, i == 0 ? "photometa exif_has_gps" : all[i].name, name,
                          gps_base, check, i == 0});
        const gps_fn fn = all[i].has_gps;
        const std::string file = in.path;
        // A negative result is a failure and ends the measurement with an error; 0 and 1 are both
        // accepted here, as the answer itself was checked above.
        p.measure(name, timed([fn, file] { return fn(file.c_str()) >= 0; }), false);
    }
    add_floor(p, in, gps_workload, gps_base);
}

// A WebP or HEIF strip checked through the library's own reads: no GPS at
// any level; Make kept at level 1 only; no EXIF field at all at levels 0
// and 3. (The tests check these copies with exiftool and by decoding.)
std::string check_container_strip(const char* output, int level) {
    // Anything but 0 is refused, so a copy on which the test itself fails is reported here too.
    if (exif_has_gps(output) != 0) return "GPS left";
    const auto fields = fields_from_json(exif_read(output));
    if (!fields) return "copy unreadable";
    // Make, model, software and date stand for the whole EXIF block. Width and height are left out
    // of the test.
    const bool empty = !fields->make && !fields->model && !fields->software && !fields->datetime;
    if ((level == EXIF_STRIP_ALL || level == EXIF_STRIP_PRIVATE) && !empty) return "EXIF left";
    // Level 1 has two ways to fail: leaving GPS, caught above, and removing too much, caught here.
    if (level == EXIF_STRIP_GPS && !(fields->make && fields->model)) return "Make or Model lost";
    if (level == EXIF_STRIP_GPS_DEVICE && (fields->make || fields->model || fields->software))
        return "device left";
    return "";
}

// What is wrong with the strip `out` of `src` (a copy of `in`) at `level`:
// empty when nothing is.
std::string check_strip(const input& in, const std::string& src, const std::string& out,
                        int level) {
    // The container test comes first because these files are judged by their output alone, whereas
    // the PNG and JPEG checks compare the output with the source.
    return in.container ? check_container_strip(out.c_str(), level)
           : in.png     ? check_png_strip(src.c_str(), out.c_str())
                        : check_jpeg_strip(src.c_str(), out.c_str(), level);
}

// photometa's row of a strip of `src` (a copy of `in`) at `level`, checked
// once and then timed.
void measure_photometa_strip(plan& p, const input& in, const std::string& workload,
                             const std::string& base, const std::string& src,
                             const std::string& ours, int level) {
    // The row's measurement and baseline are the same name, so its ratio comes out as 1.00 and the
    // other rows of the workload are read against it. The output is only examined when exif_strip
    // returned 0.
    const std::string check = exif_strip(src.c_str(), ours.c_str(), level) == 0
                                  ? check_strip(in, src, ours, level)
                                  : "exif_strip failed";
    p.rows.push_back(
        {workload, "photometa exif_strip " + std::to_string(level), base, base, check, true});
    // The path in `ours` is reused by the timed calls, which remove what the check above left
    // there.
    p.measure(
        base,
        timed_write(
            ours, [src, ours, level] { return exif_strip(src.c_str(), ours.c_str(), level) == 0; }),
        true);
}

// Plans the strips of one photo beside plain copies of it. The copies do not depend on the level,
// so they are checked and timed once and their rows repeated under every workload. A PNG has one
// level in the loop, the other formats three; level private follows for them all.
void plan_strips(plan& p, const input& in, const std::string& tmp) {
    const std::string src = in.path;
    const auto out_for = [&](const std::string& who) { return tmp + "/" + who + "-" + in.name; };
    static const char* const level_names[] = {"strip all", "strip GPS", "strip GPS+device"};
    // A PNG's loop stops after level 0, so it never uses the names of levels 1 and 2.
    const int levels = in.png ? 1 : 3;

    const std::string rw_out = out_for("copy-rw"), cfr_out = out_for("copy-cfr");
    // The two copies write different outputs, so a copy that failed cannot be hidden by the file
    // the other one left.
    const std::string rw_check = copy_read_write(src.c_str(), rw_out.c_str())
                                     ? check_copy(src.c_str(), rw_out.c_str())
                                     : "copy failed";
    const std::string cfr_check = copy_kernel(src.c_str(), cfr_out.c_str())
                                      ? check_copy(src.c_str(), cfr_out.c_str())
                                      : "copy failed";
    p.measure(
        "copy-rw/" + in.name,
        timed_write(rw_out, [src, rw_out] { return copy_read_write(src.c_str(), rw_out.c_str()); }),
        true);
    p.measure(
        "copy-cfr/" + in.name,
        timed_write(cfr_out, [src, cfr_out] { return copy_kernel(src.c_str(), cfr_out.c_str()); }),
        true);

    for (int level = 0; level < levels; ++level) {
        const std::string workload =
            std::string(in.png ? "strip" : level_names[level]) + " " + in.name;
        const std::string lv = std::to_string(level);
        // This name is both the baseline of the workload's rows and the key print_limits builds by
        // hand, so the two must change together.
        const std::string base = "strip/" + in.name + "/photometa/" + lv;

        const std::string ours = out_for("photometa-" + lv);
        measure_photometa_strip(p, in, workload, base, src, ours, level);
        std::string check;

        // exiv2 edits JPEG and PNG here; a WebP or HEIF row is photometa's
        // against the copies alone.
        const std::string theirs = out_for("exiv2-" + lv);
        // The edit is checked on a fresh copy, as it changes its file in place. For a container
        // this whole block is skipped and `check` stays empty and unused.
        if (!in.container) check = copy_kernel(src.c_str(), theirs.c_str()) ? "" : "copy failed";
        if (!in.container && check.empty()) {
            exiv2_strip_in_place(theirs.c_str(), level);
            check = check_strip(in, src, theirs, level);
        }
        if (!in.container && !check.empty()) p.notes.push_back(workload + ", exiv2: " + check);
        const char* what = in.png       ? "exiv2 clearMetadata"
                           : level == 0 ? "exiv2 clear EXIF"
                           : level == 1 ? "exiv2 erase GPS keys"
                                        : "exiv2 erase GPS+device";
        for (const bool with_copy : {false, true}) {
            if (in.container) break;
            // The suffix keeps the two timings apart. They share one output path, which works
            // because each call removes the file and copies it anew.
            const std::string name =
                "strip/" + in.name + "/exiv2/" + lv + (with_copy ? "/with-copy" : "");
            p.rows.push_back(
                {workload, std::string(what) + (with_copy ? ", copy + edit" : ", edit of a copy"),
                 name, base, check, false});
            // Planned with the level of the workload, though the row's label alone tells the
            // reader which exiv2 edit that is.
            p.measure(name, timed_exiv2(src, theirs, level, with_copy), true);
        }

        // Counted as the bench's own row: a plain copy that is not exact would make the limit
        // worthless, so it fails the run.
        p.rows.push_back({workload, "copy: read+write, 1 MiB buffer", "copy-rw/" + in.name, base,
                          rw_check, true});
        p.rows.push_back(
            {workload, "copy: copy_file_range", "copy-cfr/" + in.name, base, cfr_check, true});
    }

    // Level private (JPEG and PNG alike) against the same copies; the library
    // proves its copy before it reports success.
    const std::string workload = "strip private " + in.name;
    // The loop above ends at level 2 at most, so the suffix 3 cannot clash with a name already
    // measured.
    const std::string base = "strip/" + in.name + "/photometa/3";
    const std::string ours = out_for("photometa-3");
    // For JPEG and PNG the return code decides; a container's copy is also read back and must hold
    // none of the tested fields.
    const std::string check =
        exif_strip(src.c_str(), ours.c_str(), EXIF_STRIP_PRIVATE) != 0 ? "exif_strip failed"
        : in.container ? check_container_strip(ours.c_str(), EXIF_STRIP_PRIVATE)
                       : "";
    p.rows.push_back({workload, "photometa exif_strip 3", base, base, check, true});
    p.measure(base,
              timed_write(ours,
                          [src, ours] {
                              return exif_strip(src.c_str(), ours.c_str(), EXIF_STRIP_PRIVATE) == 0;
                          }),
              true);
    p.rows.push_back(
        {workload, "copy: read+write, 1 MiB buffer", "copy-rw/" + in.name, base, rw_check, true});
    p.rows.push_back(
        {workload, "copy: copy_file_range", "copy-cfr/" + in.name, base, cfr_check, true});
}

// ---- strips on each filesystem ----
//
// The same strips with source and output on the build directory's
// filesystem, on tmpfs and on a loop-mounted XFS with shared extents (made
// when the bench runs as root), beside the copies that bound them: the whole
// file at equal offsets (what a strip that keeps the layout can use) and the
// shifted copy of the bytes a level-0 strip keeps.

std::string shell_quote(const std::string& s);

// One place to run the strips in. An empty dir is the signal to skip it, and then the note is
// printed in place of its figures.
struct bench_filesystem {
    std::string key;    // in measurement names
    std::string label;  // in the table
    std::string dir;    // empty when not available
    std::string note;   // why not
};

std::string filesystem_type(const std::string& path) {
    struct statfs s {};
    if (::statfs(path.c_str(), &s) != 0) return "unknown";
    // The values are the kernel's magic numbers for each filesystem. The comparison is made
    // unsigned because the btrfs number does not fit a signed 32-bit integer.
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0xEF53: return "ext4";
        case 0x01021994: return "tmpfs";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        default: return "other";
    }
}

// Returns an empty string on failure instead of throwing, so one missing place does not stop the
// run.
std::string make_temp_dir(const std::string& base) {
    std::string pattern = base + "/photometa-bench-fs.XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string{};
}

// Returns the raw status of std::system, where 0 means the command ran and succeeded. Callers must
// quote the paths they put into the command.
int run_quiet(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Prepares the places on construction and takes them down on destruction. The loop image and its
// mount point lie inside the build directory's temporary one, so that has to exist first and be
// removed last.
class filesystems {
   public:
    filesystems(const std::string& build_dir) {
        const std::string build = make_temp_dir(build_dir);
        list.push_back({"build", "build dir", build, build.empty() ? "no temporary dir" : ""});
        if (!build.empty()) list.back().label = filesystem_type(build) + " build dir";
        owned_.push_back(build);
        const std::string shm = fs::is_directory("/dev/shm") ? make_temp_dir("/dev/shm") : "";
        list.push_back({"tmpfs", "tmpfs", shm, shm.empty() ? "no /dev/shm" : ""});
        owned_.push_back(shm);
        list.push_back({"xfs", "xfs reflink loop", "", ""});
        // The last push_back has been done by now, so the reference to the last element stays
        // valid while mount_xfs fills it in.
        mount_xfs(build, list.back());
    }
    filesystems(const filesystems&) = delete;
    filesystems& operator=(const filesystems&) = delete;
    ~filesystems() {
        // The unmount comes before the removal: with the image still mounted, remove_all would
        // delete inside it and then fail on the busy mount point. If a plain umount is refused,
        // the lazy form detaches it.
        if (!mount_point_.empty() && run_quiet("umount " + shell_quote(mount_point_)) != 0)
            run_quiet("umount -l " + shell_quote(mount_point_));
        std::error_code ignored;
        for (const std::string& d : owned_) {
            // A place that could not be made is an empty string here and is skipped.
            if (!d.empty()) fs::remove_all(d, ignored);
        }
    }
    std::vector<bench_filesystem> list;

   private:
    // Tries each condition in turn and stores the first one that fails as the note. The dir is set
    // at the very end, so a half-made mount is never used; its image goes with the build
    // directory.
    void mount_xfs(const std::string& build, bench_filesystem& xfs) {
        if (build.empty()) {
            xfs.note = "no build dir";
        } else if (::geteuid() != 0) {
            xfs.note = "not mounted: needs root";
        } else if (run_quiet("command -v mkfs.xfs") != 0) {
            xfs.note = "not mounted: no mkfs.xfs (xfsprogs)";
        } else {
            const std::string image = build + "/xfs.img";
            const std::string point = build + "/xfs";
            std::error_code ec;
            { std::ofstream{image}; }
            // resize_file needs an existing file, so an empty one is created and closed just
            // before. Growing it to 1 << 30 bytes, 1 GiB, writes no data where the filesystem
            // supports sparse files.
            fs::resize_file(image, std::uintmax_t{1} << 30, ec);
            fs::create_directory(point, ec);
            if (ec || run_quiet("mkfs.xfs -q -m reflink=1 " + shell_quote(image)) != 0) {
                xfs.note = "not mounted: mkfs.xfs failed";
            } else if (run_quiet("mount -o loop " + shell_quote(image) + " " +
                                 shell_quote(point)) != 0) {
                xfs.note = "not mounted: the loop mount was refused";
            } else {
                // Set once the mount has succeeded, as the destructor unmounts whatever is named
                // here.
                mount_point_ = point;
                xfs.dir = point;
            }
        }
    }
    std::vector<std::string> owned_;
    std::string mount_point_;
};

// The input copied onto the filesystem, flushed so that no writeback runs
// during the timed calls.
std::string place_input(const input& in, const bench_filesystem& f) {
    const std::string path = f.dir + "/" + in.name;
    if (!copy_read_write(in.path.c_str(), path.c_str())) return {};
    // A read-only descriptor is enough, because fsync flushes the file's dirty pages whoever wrote
    // them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return path;
}

// Plans one photo's strips on one filesystem, with source and outputs both there, since extents
// can only be shared within a filesystem. The copy limits are registered once and shown under the
// workloads of the levels they bound.
void plan_filesystem_strips(plan& p, const input& in, const bench_filesystem& f) {
    const std::string src = place_input(in, f);
    if (src.empty()) return;
    const std::string prefix = "fs/" + f.key + "/" + in.name + "/";
    // The bytes a level-0 strip leaves out: the shift of the shifted copies.
    const std::string probe = f.dir + "/probe-" + in.name;
    // For a photo of 5000000 bytes whose level-0 strip has 4988000, skip is 12000. It stays 0 when
    // the strip fails.
    std::uint64_t skip = 0;
    if (exif_strip(src.c_str(), probe.c_str(), EXIF_STRIP_ALL) == 0)
        skip = in.size - fs::file_size(probe);
    ::unlink(probe.c_str());

    const std::string same_out = f.dir + "/cfr-same-" + in.name;
    const std::string cfr_out = f.dir + "/cfr-shifted-" + in.name;
    const std::string rw_out = f.dir + "/rw-shifted-" + in.name;
    p.measure(prefix + "cfr-same",
              timed_write(same_out,
                          [src, same_out] { return copy_kernel(src.c_str(), same_out.c_str()); }),
              true);
    // Bounds the strips that keep the file's layout, so its row appears at levels 1 and 2.
    const std::string head_out = f.dir + "/head-rest-" + in.name;
    p.measure(prefix + "head-rest",
              timed_write(head_out,
                          [src, head_out, skip] {
                              return copy_head_then_rest(src.c_str(), head_out.c_str(), skip);
                          }),
              true);
    p.measure(prefix + "cfr-shifted",
              timed_write(cfr_out,
                          [src, cfr_out, skip] {
                              return copy_shifted_kernel(src.c_str(), cfr_out.c_str(), skip);
                          }),
              true);
    p.measure(prefix + "rw-shifted",
              timed_write(rw_out,
                          [src, rw_out, skip] {
                              return copy_shifted_read_write(src.c_str(), rw_out.c_str(), skip);
                          }),
              true);

    static const char* const level_names[] = {"strip all", "strip GPS", "strip GPS+device"};
    // The planned names must match the ones print_filesystem_limits builds, and so must this rule
    // for the number of levels.
    for (int level = 0; level < (in.png ? 1 : 3); ++level) {
        const std::string lv = std::to_string(level);
        const std::string workload =
            std::string(in.png ? "strip" : level_names[level]) + " " + in.name + ", " + f.label;
        const std::string base = prefix + "photometa/" + lv;
        const std::string ours = f.dir + "/photometa-" + lv + "-" + in.name;
        measure_photometa_strip(p, in, workload, base, src, ours, level);
        p.rows.push_back({workload, "limit: whole file, same offsets, c_f_r", prefix + "cfr-same",
                          base, "", true});
        if (level > 0 && !in.png) {
            p.rows.push_back({workload, "limit: head written, rest at same offsets",
                              prefix + "head-rest", base, "", true});
        }
        p.rows.push_back(
            {workload, "limit: shifted copy_file_range", prefix + "cfr-shifted", base, "", true});
        p.rows.push_back(
            {workload, "limit: shifted read+write, 1 MiB", prefix + "rw-shifted", base, "", true});
    }
}

// ---- peak memory, each call in a fresh process ----

long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    }
    std::fclose(f);
    return kib;
}

long max_rss_kib() {
    // VmHWM comes first because it is the peak that a write to clear_refs resets. The fallback
    // ru_maxrss is also in KiB on Linux.
    if (const long hwm = status_kib("VmHWM"); hwm >= 0) return hwm;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The peak is reset to the present size first where the kernel allows it, so
// what the start of the process once used does not hide the call's own peak.
int peak_rss_child(const std::string& op, const char* path, const char* out) {
    long before = max_rss_kib();
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        const bool reset = std::fputs("5", f) >= 0;
        // The write is buffered and reaches the kernel when the file is closed, so the reset
        // counts only if fclose succeeds too. Without a reset `before` stays the old peak, and a
        // call that stays below it shows as 0.
        if (std::fclose(f) == 0 && reset) before = status_kib("VmRSS");
    }
    if (op == "read")
        benchmark::DoNotOptimize(exif_read(path));
    else if (op == "has_gps")
        benchmark::DoNotOptimize(exif_has_gps(path));
    else if (op == "strip")
        benchmark::DoNotOptimize(exif_strip(path, out, EXIF_STRIP_ALL));
    else if (op == "libexif")
        benchmark::DoNotOptimize(libexif_read(path, true));
    else if (op == "libexif-nofix")
        benchmark::DoNotOptimize(libexif_read(path, false));
    else if (op == "exiv2")
        benchmark::DoNotOptimize(exiv2_read(path));
    else if (op == "floor")
        benchmark::DoNotOptimize(read_head(path));
    else
        return 2;
    std::printf("%ld\n", max_rss_kib() - before);
    return 0;
}

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Starts this same program again with --peak-rss and reads one number from its output. A new
// process is needed because a peak never falls by itself, and memory kept by the allocator after
// one call would hide what the next one uses. Any failure gives -1.
long peak_rss_of(const std::string& op, const input& in, const std::string& tmp) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The output path is always passed, as main expects exactly four arguments after the program
    // name, though only "strip" writes to it.
    const std::string out = tmp + "/peak-" + in.name;
    const std::string cmd = shell_quote(self) + " --peak-rss " + op + " " + shell_quote(in.path) +
                            " " + shell_quote(out) + " 2>/dev/null";
    std::FILE* child = ::popen(cmd.c_str(), "r");
    if (child == nullptr) return -1;
    long kib = -1;
    if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
    ::pclose(child);
    ::unlink(out.c_str());
    return kib;
}

void print_peak_table(const std::vector<input>& inputs, const std::string& tmp) {
    // The first of each pair must be a word peak_rss_child knows, the second is the label in the
    // table.
    static const std::pair<const char*, const char*> ops[] = {
        {"read", "photometa exif_read"},
        {"has_gps", "photometa exif_has_gps"},
        {"strip", "photometa exif_strip 0"},
        {"libexif", "libexif exif_data_new_from_file"},
        {"libexif-nofix", "libexif loader, no fix-ups"},
        {"exiv2", "exiv2 open+readMetadata"},
        {"floor", "floor: open, 64 KiB read, close"},
    };
    std::printf(
        "\npeak memory of one call, each in a fresh process: growth of the peak resident set"
        " (VmHWM)\nover the resident set before the call, KiB\n\n");
    std::printf("%-34s", "contender");
    for (const auto& in : inputs) std::printf("%12s", in.name.c_str());
    std::printf("\n");
    for (const auto& [op, label] : ops) {
        std::printf("%-34s", label);
        for (const auto& in : inputs) {
            const bool peer = std::strncmp(op, "libexif", 7) == 0 || std::strcmp(op, "exiv2") == 0;
            // Strip and floor apply to every input. The reads are left out for a PNG, and for a
            // container the libexif and exiv2 rows are left out as well; those cells get a dash
            // and start no process.
            const bool applies = std::strcmp(op, "strip") == 0 || std::strcmp(op, "floor") == 0 ||
                                 (!in.png && !(in.container && peer));
            if (!applies) {
                std::printf("%12s", "-");
                continue;
            }
            std::printf("%12ld", peak_rss_of(op, in, tmp));
        }
        std::printf("\n");
    }
}

// ---- the table ----

bool print_table(const plan& p, const std::map<std::string, result>& results, int repetitions,
                 const std::vector<input>& inputs) {
    std::printf("\nphotometa %s benchmark: %u cores (%s), Linux, warm page cache\n", exif_version(),
                std::thread::hardware_concurrency(), cpu_model().c_str());
    std::printf("inputs:");
    for (const auto& in : inputs)
        std::printf(" %s %s;", in.name.c_str(), format_size(in.size).c_str());
    if (repetitions > 1) {
        std::printf(
            "\nmedian of %d repetitions, interleaved at random; ratio = row / photometa's row"
            " of the workload\n(above 1: photometa is faster); cv = spread of the"
            " repetitions\n\n",
            repetitions);
    } else {
        std::printf("\none call per row: the times are no measurement\n\n");
    }
    std::printf("%-40s %-42s %10s %6s %6s  %s\n", "workload", "contender", "median", "ratio", "cv",
                "check");
    bool ok = true;
    std::string last;
    for (const auto& r : p.rows) {
        // An empty line separates workloads, so the first row gets none before it.
        if (r.workload != last && !last.empty()) std::printf("\n");
        last = r.workload;
        const auto it = results.find(r.measurement);
        const auto base = results.find(r.baseline);
        const auto time_of = [](const result& x) {
            // The median when there were repetitions, else the single run, as in a smoke run.
            return x.median_ns >= 0 ? x.median_ns : x.single_ns;
        };
        double t = -1, b = -1, cv = -1;
        std::string error;
        // A measurement left out by a filter flag has no entry, so its time and cv stay -1 and
        // print as dashes, while its check still shows.
        if (it != results.end()) {
            t = time_of(it->second);
            cv = it->second.cv;
            error = it->second.error;
        }
        if (base != results.end()) b = time_of(base->second);
        char ratio[16] = "-", spread[16] = "-";
        // A row of 84 us against photometa's 42 us gives 2.00. Both times must be positive, which
        // also rules out a division by zero.
        if (t > 0 && b > 0) std::snprintf(ratio, sizeof ratio, "%.2f", t / b);
        if (cv >= 0) std::snprintf(spread, sizeof spread, "%.1f%%", cv * 100);
        std::string check = r.check.empty() ? "ok" : "MISMATCH: " + r.check;
        // A failure while timing replaces the answer's check in the last column, since the row
        // then has no usable time.
        if (!error.empty()) check = "ERROR: " + error;
        if (r.ours && (!r.check.empty() || !error.empty())) ok = false;
        std::printf("%-40s %-42s %10s %6s %6s  %s\n", r.workload.c_str(), r.contender.c_str(),
                    format_time(t).c_str(), ratio, spread, check.c_str());
    }
    if (!p.notes.empty()) {
        std::printf("\nmismatches:\n");
        for (const auto& n : p.notes) std::printf("  %s\n", n.c_str());
    }
    return ok;
}

// photometa's rows against their limits, each figure one row's median over
// another's: the large photo over the small one, photometa over the floor and
// over the fastest plain copy, and the fastest peer over photometa.
void print_limits(const plan& p, const std::map<std::string, result>& results,
                  const std::vector<input>& inputs) {
    // Gives -1 for a measurement that is absent or failed; `line` then prints nothing. The loops
    // below can therefore ask for any combination without testing whether it was planned.
    const auto time_of = [&](const std::string& name) {
        const auto it = results.find(name);
        if (it == results.end() || !it->second.error.empty()) return -1.0;
        return it->second.median_ns >= 0 ? it->second.median_ns : it->second.single_ns;
    };
    const auto line = [](const std::string& what, double a, double b) {
        if (a > 0 && b > 0) std::printf("  %-62s %6.2f\n", what.c_str(), a / b);
    };
    std::printf("\nphotometa against its limits (one median over another)\n");
    for (const char* op : {"read", "has_gps"}) {
        const std::string small = std::string(op) + "/small.jpg/photometa";
        for (const auto& in : inputs) {
            // The small photo is the divisor, so its own line would read 1.00.
            if (in.png || in.name == "small.jpg") continue;
            line(std::string(op) + " " + in.name + " / " + op + " small.jpg",
                 time_of(std::string(op) + "/" + in.name + "/photometa"), time_of(small));
        }
    }
    for (const auto& in : inputs) {
        if (in.png) continue;
        for (const char* op : {"read", "has_gps"}) {
            const std::string ours = std::string(op) + "/" + in.name + "/photometa";
            line(std::string(op) + " " + in.name + ": photometa / floor", time_of(ours),
                 time_of("floor/" + in.name));
            line(std::string(op) + " " + in.name + ": photometa / floor 4 KiB", time_of(ours),
                 time_of("floor-page/" + in.name));
            double fastest = -1;
            std::string who;
            for (const auto& r : p.rows) {
                // Rows with this baseline are the contenders of one workload. Leaving out
                // photometa's own row and the floors leaves the peers.
                if (r.baseline != ours || r.measurement == ours ||
                    r.measurement.rfind("floor", 0) == 0)
                    continue;
                const double t = time_of(r.measurement);
                // With peers at 900 and 400 us and photometa at 40 us, the second is chosen and
                // the line prints 10.00. Where a photo has no peer, fastest stays -1 and no line
                // appears.
                if (t > 0 && (fastest < 0 || t < fastest)) {
                    fastest = t;
                    who = r.contender;
                }
            }
            line(std::string(op) + " " + in.name + ": " + who + " / photometa", fastest,
                 time_of(ours));
        }
    }
    // Photos that were planned for reading only have no strip measurements, so their lines drop
    // out through the -1 of time_of.
    for (const auto& in : inputs) {
        for (int level = 0; level < (in.png ? 1 : 3); ++level) {
            line("strip " + std::to_string(level) + " " + in.name + ": photometa / copy_file_range",
                 time_of("strip/" + in.name + "/photometa/" + std::to_string(level)),
                 time_of("copy-cfr/" + in.name));
        }
        line("strip private " + in.name + ": photometa / copy_file_range",
             time_of("strip/" + in.name + "/photometa/3"), time_of("copy-cfr/" + in.name));
    }
}

// The strips on each filesystem against their copy limits: levels 1 and 2
// against the cheaper of the whole-file copy at equal offsets and the shifted
// copies, level 0 and PNG against the faster shifted copy, the small photo
// against the cheapest copy of the bytes its level keeps (all of them at
// levels 1 and 2), and the large strip over the small one.
void print_filesystem_limits(const std::map<std::string, result>& results,
                             const std::vector<input>& inputs,
                             const std::vector<bench_filesystem>& list) {
    const auto time_of = [&](const std::string& name) {
        const auto it = results.find(name);
        if (it == results.end() || !it->second.error.empty()) return -1.0;
        return it->second.median_ns >= 0 ? it->second.median_ns : it->second.single_ns;
    };
    const auto line = [](const std::string& what, double a, double b) {
        if (a > 0 && b > 0) std::printf("  %-72s %6.2f\n", what.c_str(), a / b);
    };
    // The smaller of two times, treating a value of 0 or less as absent: (5, 3) gives 3, (5, -1)
    // gives 5 and (-1, -1) gives -1, which suppresses the line.
    const auto cheaper = [](double a, double b) { return a > 0 && (b <= 0 || a < b) ? a : b; };
    std::printf(
        "\nstrips on each filesystem against their copy limits (one median over another)\n");
    for (const bench_filesystem& f : list) {
        if (f.dir.empty()) {
            std::printf("  %s: %s\n", f.label.c_str(), f.note.c_str());
            continue;
        }
        for (const auto& in : inputs) {
            const std::string prefix = "fs/" + f.key + "/" + in.name + "/";
            const double same = time_of(prefix + "cfr-same");
            // Two ways of making the same shifted copy; the limit is whichever was faster on this
            // filesystem.
            const double shifted =
                cheaper(time_of(prefix + "cfr-shifted"), time_of(prefix + "rw-shifted"));
            for (int level = 0; level < (in.png ? 1 : 3); ++level) {
                const double ours = time_of(prefix + "photometa/" + std::to_string(level));
                const std::string what =
                    "strip " + std::to_string(level) + " " + in.name + ", " + f.label;
                // Where the filesystem shares extents, the whole file at equal
                // offsets is a clone, which no strip that changes a byte can be:
                // each is also set against the copy of the bytes it keeps (level
                // 0 the shifted copy, levels 1 and 2 its head written, the rest
                // copied at the same offsets).
                if (in.name == "small.jpg" && level == 0) {
                    line(what + ": photometa / cheapest copy", ours, cheaper(same, shifted));
                    line(what + ": photometa / copy of the bytes it keeps", ours, shifted);
                } else if (in.name == "small.jpg") {
                    const double head_rest = time_of(prefix + "head-rest");
                    line(what + ": photometa / cheapest copy of every byte", ours,
                         cheaper(same, head_rest));
                    line(what + ": photometa / copy of the bytes it keeps", ours, head_rest);
                } else if (level == 0 || in.png) {
                    line(what + ": photometa / faster shifted copy", ours, shifted);
                } else {
                    line(what + ": photometa / cheaper limit", ours, cheaper(same, shifted));
                    line(what + ": photometa / head written, rest at same offsets", ours,
                         time_of(prefix + "head-rest"));
                }
            }
        }
        for (const auto& in : inputs) {
            if (in.png || in.name == "small.jpg") continue;
            // Compares a larger photo with the small one at the same level and place, to show how
            // far the cost grows with the file. Level 0 is not listed.
            for (int level = 1; level < 3; ++level) {
                const std::string lv = std::to_string(level);
                line("strip " + lv + " " + in.name + " / strip " + lv + " small.jpg, " + f.label,
                     time_of("fs/" + f.key + "/" + in.name + "/photometa/" + lv),
                     time_of("fs/" + f.key + "/small.jpg/photometa/" + lv));
            }
        }
    }
}

// Parses the flags, plans and checks every row, runs the measurements and prints the tables.
// Returns 0 when the bench's own rows were right, 1 when one was not and 2 for wrong usage or no
// inputs.
int run(int argc, char** argv) {
    std::string dir;
    bool smoke = false;
    std::vector<char*> args{argv[0]};
    // Defaults the command line can override: Google Benchmark takes the last
    // value of a flag.
    static char reps_flag[] = "--benchmark_repetitions=30";
    static char interleave_flag[] = "--benchmark_enable_random_interleaving=true";
    static char min_time_flag[] = "--benchmark_min_time=0.02";
    args.push_back(reps_flag);
    args.push_back(interleave_flag);
    args.push_back(min_time_flag);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inputs") == 0 && i + 1 < argc)
            dir = argv[++i];
        else if (std::strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else
            args.push_back(argv[i]);
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: %s --inputs DIR [--smoke] [benchmark flags]\n", argv[0]);
        return 2;
    }
    int repetitions = 1;
    for (const char* a : args) {
        // The last value wins, as it does in the library: the default 30 followed by a given 5
        // leaves 5. This has to be read before Initialize, which takes the flags it recognises out
        // of the array.
        if (std::strncmp(a, "--benchmark_repetitions=", 24) == 0) repetitions = std::atoi(a + 24);
    }
    if (smoke) repetitions = 1;
    int bargc = static_cast<int>(args.size());
    // Added after the count was taken, so the array ends in a null pointer as argv does without
    // counting it as an argument.
    args.push_back(nullptr);
    benchmark::Initialize(&bargc, args.data());
    if (benchmark::ReportUnrecognizedArguments(bargc, args.data())) return 2;

    exiv2_quiet();
    // Lives until run returns, as the peak table at the end still writes here.
    const temp_dir tmp;
    std::vector<input> inputs;
    for (const char* name :
         {"small.jpg", "12mp.jpg", "large.jpg", "small.png", "12mp.png", "small.webp", "12mp.webp",
          "small.heic", "12mp.heic", "far-small.jpg", "far-12mp.jpg", "far-large.jpg"}) {
        const fs::path path = fs::path(dir) / name;
        std::error_code ec;
        // A missing file sets ec instead of throwing, and the test below then leaves it out.
        const auto size = fs::file_size(path, ec);
        const fs::path ext = fs::path(name).extension();
        if (!ec)
            inputs.push_back({name, path.string(), ext == ".png", ext == ".webp" || ext == ".heic",
                              size, std::string_view(name).starts_with("far-")});
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "bench: no inputs in %s (run bench/make-inputs)\n", dir.c_str());
        return 2;
    }

    plan p;
    // Answers are checked for all photos before a single measurement is registered, so no check
    // runs between timed calls.
    for (const auto& in : inputs) {
        if (!in.png) plan_reads(p, in, tmp.path.string());
    }
    for (const auto& in : inputs) {
        if (!in.reads_only) plan_strips(p, in, tmp.path.string());
    }
    // The build dir's filesystem: the one the inputs lie on.
    fs::path build_dir = fs::path(dir).parent_path();
    if (build_dir.empty()) build_dir = ".";
    // Must stay alive until the benchmarks have run, since the queued functions use its
    // directories and mount; its destructor then unmounts and removes them.
    const filesystems places(build_dir.string());
    for (const bench_filesystem& f : places.list) {
        if (f.dir.empty()) continue;
        for (const auto& in : inputs) {
            if (!in.container && !in.reads_only) plan_filesystem_strips(p, in, f);
        }
    }

    // Registration comes after all planning, when the list no longer changes. Each name is
    // registered once because measure dropped the repeats.
    for (const auto& [name, fn] : p.measurements) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
        b->Unit(benchmark::kMicrosecond);
        // Wall-clock time is used in both cases. The library would otherwise go by CPU time, which
        // misses time spent waiting on files.
        if (p.manual_time[name])
            b->UseManualTime();
        else
            b->UseRealTime();
        // Settings on a benchmark override the command-line defaults, so a smoke run makes exactly
        // one call per measurement whatever flags were given.
        if (smoke) b->Iterations(1)->Repetitions(1);
    }

    std::map<std::string, result> results;
    table_reporter reporter(results);
    // Passing the reporter replaces the console output, so results land in the map and the tables
    // are printed once all runs are over.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const bool ok = print_table(p, results, repetitions, inputs);
    print_limits(p, results, inputs);
    print_filesystem_limits(results, inputs, places.list);
    print_peak_table(inputs, tmp.path.string());
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    // Handled before anything else, so that the child process has done as little as possible when
    // its memory is measured.
    if (argc == 5 && std::strcmp(argv[1], "--peak-rss") == 0)
        return bench::peak_rss_child(argv[2], argv[3], argv[4]);
    // Catching here makes sure the stack is unwound, so that the temporary directories are removed
    // and the loop mount is released when planning throws.
    try {
        return bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
