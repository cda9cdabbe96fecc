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
    // Ranges shorter than this are copied into `owned` unless they adjoin
    // the run before.
    static constexpr std::uint64_t small_run = 4096;
    std::vector<run> runs;
    std::vector<std::uint8_t> owned;
    std::uint64_t pending_off = 0;
    std::uint64_t pending_len = 0;

    // Throws std::bad_alloc. Adjoining ranges grow one pending run; once a
    // gap ends it, a short one goes into the bytes of the copy's own, so a
    // stream of tiny kept pieces between dropped ones is one run, not
    // millions.
    void keep(byte_view source, std::uint64_t off, std::uint64_t len) {
        if (len == 0) return;
        if (pending_len != 0 && pending_off + pending_len == off) {
            pending_len += len;
            return;
        }
        settle(source);
        pending_off = off;
        pending_len = len;
    }
    // Ends the pending run; call before the copy is walked or written.
    void settle(byte_view source) {
        if (pending_len == 0) return;
        if (pending_len < small_run && source.contains(pending_off, pending_len)) {
            if (runs.empty() || !runs.back().is_owned) runs.push_back({owned.size(), 0, true});
            owned.insert(owned.end(), source.at(pending_off), source.at(pending_off + pending_len));
            runs.back().len += pending_len;
        } else {
            runs.push_back({pending_off, pending_len, false});
        }
        pending_len = 0;
    }
    // Room for `len` bytes of its own, returned to be filled. Throws std::bad_alloc.
    std::span<std::uint8_t> add_owned(byte_view source, std::uint64_t len) {
        settle(source);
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

// Writes the runs in order: source ranges from `source` (the loaded file)
// or the sink's source file, owned bytes from memory.
inline void write_runs(output_sink& out, byte_view source, const copy_runs& copy) noexcept {
    for (const copy_runs::run& r : copy.runs) {
        if (r.is_owned) {
            sink_write(out, {copy.owned.data() + r.off, static_cast<std::size_t>(r.len)});
        } else {
            sink_write_source(out, source, r.off, r.len);
        }
    }
}

}  // namespace photometa

#endif  // PHOTOMETA_STRIP_COPY_RUNS_H
