#ifndef PHOTOMETA_IO_SINK_H
#define PHOTOMETA_IO_SINK_H

#include <cstdint>
#include <span>
#include <vector>

#include "util/byte_view.h"

namespace photometa {

// ---------------------------------------------------------------------------
// Output sink: where a stripper's copy goes. A memory buffer, an open file
// descriptor, or nothing (a measuring pass). Writes to a file are buffered,
// large ranges of the source and those not loaded are copied straight from
// the source file, adjoining ranges as one, and the first failure sticks.
// ---------------------------------------------------------------------------
struct output_sink {
    std::vector<std::uint8_t>* memory = nullptr;  // memory sink when set
    int fd = -1;                                  // file sink when >= 0
    int source_fd = -1;                           // the source, for ranges not loaded
    std::vector<std::uint8_t> pending;            // file sink's write buffer
    std::uint64_t range_off = 0;                  // a source range to copy after `pending`,
    std::uint64_t range_len = 0;                  // grown while the ranges written adjoin
    std::uint64_t written = 0;                    // bytes already in the file
    bool failed = false;
    int error = 0;  // errno of the first failed write, 0 when none was given
    // Same-layout mode, into an empty file: every source range lies at its own
    // offset, so nothing is written before the flush. Then the bytes up to the
    // page after the last piece written by value go out from memory (those
    // pieces are kept in `pending`), and the rest is copied file to file at
    // equal offsets, which XFS and Btrfs do by sharing extents. A source range
    // anywhere else breaks the layout (and fails).
    struct piece {
        std::uint64_t at;  // offset in the output
        std::uint64_t len;
        std::uint64_t in_pending;
    };
    bool same_layout = false;
    bool layout_broken = false;
    bool kernel_copies = false;  // source ranges by copy_file_range first, else the buffer
    std::vector<piece> pieces;
    byte_view source_bytes;  // the loaded part of the source
    byte_view whole_source;  // a memory sink's source, for ranges not loaded (the fuzz checks)
};

output_sink memory_sink(std::vector<std::uint8_t>& out) noexcept;
output_sink file_sink(int fd, int source_fd = -1) noexcept;
output_sink discard_sink() noexcept;
// Marks the sink failed, keeping the first failure's errno.
void sink_failed(output_sink& sink) noexcept;
void sink_write(output_sink& sink, std::span<const std::uint8_t> bytes) noexcept;
// Writes bytes [off, off + n) of the source: from `loaded` where it holds
// them and they are few, else copied from the sink's source file.
void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t off,
                       std::uint64_t n) noexcept;
// The same where `loaded` holds the source from file offset `loaded_from`
// on, `off` counted from there: a walk through a window of the file.
void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t loaded_from,
                       std::uint64_t off, std::uint64_t n) noexcept;
// One piece of a copy planned before it is written, in the copy's order:
// `len` bytes of the source from `off`, or, where `built` is set, `len`
// bytes built in memory. A stripper that proves its plan before writing it
// (level private) hands the proved plan to sink_write_plan.
struct planned_piece {
    std::uint64_t off = 0;
    std::uint64_t len = 0;
    const std::uint8_t* built = nullptr;
};
// Writes a planned copy: source ranges as sink_write_source writes them (file
// to file, at equal offsets where the sink keeps the layout), built bytes as
// sink_write does.
void sink_write_plan(output_sink& sink, byte_view loaded,
                     std::span<const planned_piece> plan) noexcept;
// Writes out what is buffered; false if any write has failed.
bool sink_flush(output_sink& sink) noexcept;

}  // namespace photometa

#endif  // PHOTOMETA_IO_SINK_H
