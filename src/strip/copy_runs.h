// A copy planned as runs: ranges of the source kept as they are, adjoining
// ones as one, and blocks of bytes of its own (blanked EXIF data) between
// them. A walk proves the copy run by run before any of it is written, then
// the source ranges go out file to file.
#ifndef PHOTOMETA_STRIP_COPY_RUNS_H
#define PHOTOMETA_STRIP_COPY_RUNS_H

#include <cstdint>
#include <span>
#include <vector>

#include "io/sink.h"
#include "util/byte_view.h"

namespace photometa {

struct copy_runs {
    struct run {
        std::uint64_t off;  // in the source, or in `owned` when `is_owned`
        std::uint64_t len;
        bool is_owned;
    };
    std::vector<run> runs;
    std::vector<std::uint8_t> owned;

    // Throws std::bad_alloc.
    void keep(std::uint64_t off, std::uint64_t len) {
        if (len == 0) return;
        if (!runs.empty() && !runs.back().is_owned && runs.back().off + runs.back().len == off) {
            runs.back().len += len;
            return;
        }
        runs.push_back({off, len, false});
    }
    // Room for `len` bytes of its own, returned to be filled. Throws std::bad_alloc.
    std::span<std::uint8_t> add_owned(std::uint64_t len) {
        const std::size_t at = owned.size();
        owned.resize(at + static_cast<std::size_t>(len));
        runs.push_back({at, len, true});
        return {owned.data() + at, static_cast<std::size_t>(len)};
    }
    // The bytes of one run, for its walk.
    [[nodiscard]] byte_view bytes_of(byte_view source, const run& r) const noexcept {
        return r.is_owned ? byte_view{owned.data() + r.off, r.len} : source.sub(r.off, r.len);
    }
};

// Runs shorter than this are copied through the sink's buffer, not as
// ranges of the source file: a stream of tiny ones costs a copy each.
inline constexpr std::uint64_t small_run = 4096;

// Writes the runs in order: source ranges from `source` (the loaded file)
// or the sink's source file, owned bytes from memory.
inline void write_runs(output_sink& out, byte_view source, const copy_runs& copy) noexcept {
    for (const copy_runs::run& r : copy.runs) {
        if (r.is_owned) {
            sink_write(out, {copy.owned.data() + r.off, static_cast<std::size_t>(r.len)});
        } else if (r.len < small_run && source.contains(r.off, r.len)) {
            sink_write(out, {source.at(r.off), static_cast<std::size_t>(r.len)});  // buffered
        } else {
            sink_write_source(out, source, r.off, r.len);
        }
    }
}

}  // namespace photometa

#endif  // PHOTOMETA_STRIP_COPY_RUNS_H
