// Where stripped copies go: the buffered output sink (or, for strips that
// keep every byte where it was, the sink that writes the head and copies the
// rest at equal offsets).
#include "io/sink.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "io/rw.h"

namespace photometa {

void sink_failed(output_sink& sink) noexcept {
    if (!sink.failed) sink.error = errno;
    sink.failed = true;
}

namespace {

constexpr std::size_t sink_buffer_size = 1 << 16;
constexpr std::uint64_t page_size = 4096;

// Writes `a` and then `b`, in one call where the kernel takes them whole.
bool write_both(int fd, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    iovec parts[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()},
                      {const_cast<std::uint8_t*>(b.data()), b.size()}};
    const ssize_t w = ::writev(fd, parts, 2);
    if (w < 0) return false;
    const auto done = static_cast<std::size_t>(w);
    if (done < a.size()) {
        return write_all(fd, a.data() + done, a.size() - done) && write_all(fd, b.data(), b.size());
    }
    return write_all(fd, b.data() + (done - a.size()), b.size() - (done - a.size()));
}

// The thread's copy buffer, kept from one copy to the next: allocated anew
// for every copy, its pages were faulted in again each time, and how often
// depended on what else the heap held.
constexpr std::uint64_t largest_buffer = 2 << 20;
thread_local std::unique_ptr<std::uint8_t[]> copy_buffer;

// Copies n bytes of `from` at `off` to the end of `to` through a buffer. On
// ext4 this is as fast as copy_file_range at its best and steadier: the
// kernel's copy slows by up to half when the two offsets do not fall alike
// on its page-cache folios, which a stripped copy's offsets rarely do. The
// buffer's place within a page keeps it clear of both the source's and the
// destination's (`to_off`): a copy whose destination lies just ahead of its
// source modulo the page size runs at half speed (4K aliasing).
bool copy_through_buffer(int from, std::uint64_t off, int to, std::uint64_t to_off,
                         std::uint64_t n) noexcept {
    if (n == 0) return true;
    const auto buffer_size = static_cast<std::size_t>(std::min(n, largest_buffer));
    if (!copy_buffer)
        copy_buffer.reset(new (std::nothrow) std::uint8_t[largest_buffer + page_size]);
    std::uint8_t* const raw = copy_buffer.get();
    if (raw == nullptr) return false;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    std::uint64_t want = (off + page_size / 2) % page_size;
    if ((to_off + page_size - want) % page_size < page_size / 8) {
        want = (want + page_size - page_size / 4) % page_size;
    }
    std::uint8_t* buffer = raw + (want + page_size - base % page_size) % page_size;
    while (n > 0) {
        const std::size_t chunk = n < buffer_size ? static_cast<std::size_t>(n) : buffer_size;
        const ssize_t r = ::pread(from, buffer, chunk, static_cast<off_t>(off));
        if (r <= 0 || !write_all(to, buffer, static_cast<std::size_t>(r))) return false;
        off += static_cast<std::uint64_t>(r);
        n -= static_cast<std::uint64_t>(r);
    }
    return true;
}

// Writes out the buffered bytes, then the pending source range.
bool flush_pending(output_sink& sink) noexcept {
    if (!sink.failed && !sink.pending.empty()) {
        if (write_all(sink.fd, sink.pending.data(), sink.pending.size())) {
            sink.written += sink.pending.size();
        } else {
            sink_failed(sink);
        }
    }
    sink.pending.clear();
    if (!sink.failed && sink.range_len > 0) {
        std::uint64_t done = 0;
        if (sink.kernel_copies) {
            auto in = static_cast<loff_t>(sink.range_off);
            while (done < sink.range_len) {
                const ssize_t r =
                    ::copy_file_range(sink.source_fd, &in, sink.fd, nullptr,
                                      static_cast<std::size_t>(sink.range_len - done), 0);
                if (r <= 0) break;
                done += static_cast<std::uint64_t>(r);
            }
        }
        if (copy_through_buffer(sink.source_fd, sink.range_off + done, sink.fd, sink.written + done,
                                sink.range_len - done)) {
            sink.written += sink.range_len;
        } else {
            sink_failed(sink);
        }
    }
    sink.range_len = 0;
    return !sink.failed;
}

// Bytes [off, off + n) of `from` to the same offsets of `to`: by the kernel
// (sharing extents where it can), through a buffer where it refuses or stops.
bool copy_at_same_offsets(int from, int to, std::uint64_t off, std::uint64_t n) noexcept {
    auto in = static_cast<loff_t>(off);
    auto out = static_cast<loff_t>(off);
    while (n > 0) {
        const ssize_t r = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(n), 0);
        if (r <= 0) break;
        n -= static_cast<std::uint64_t>(r);
    }
    if (n == 0) return true;
    const auto at = static_cast<std::uint64_t>(in);
    return ::lseek(to, static_cast<off_t>(at), SEEK_SET) >= 0 &&
           copy_through_buffer(from, at, to, at, n);
}

// Source bytes [off, off + n) to the same offsets of the output.
bool write_source_in_place(const output_sink& sink, std::uint64_t off, std::uint64_t n) noexcept {
    if (n == 0) return true;
    if (sink.source_bytes.contains(off, n))
        return pwrite_all(sink.fd, sink.source_bytes.at(off), static_cast<std::size_t>(n), off);
    return copy_at_same_offsets(sink.source_fd, sink.fd, off, n);
}

// The head [0, head) in one call when its source bytes are loaded and the
// pieces few (`done`); else it is left to the piece-by-piece writes.
bool write_head_at_once(const output_sink& sink, std::uint64_t head, bool& done) noexcept {
    constexpr std::size_t most_parts = 64;
    done = false;
    if (head == 0 || sink.pieces.size() > most_parts / 2 - 1 ||
        !sink.source_bytes.contains(0, head))
        return true;
    iovec parts[most_parts];
    std::size_t count = 0;
    std::uint64_t pos = 0;
    const auto add = [&](const std::uint8_t* p, std::uint64_t n) {
        if (n > 0) parts[count++] = {const_cast<std::uint8_t*>(p), static_cast<std::size_t>(n)};
    };
    for (const output_sink::piece& p : sink.pieces) {
        add(sink.source_bytes.at(pos), p.at - pos);
        add(sink.pending.data() + p.in_pending, p.len);
        pos = p.at + p.len;
    }
    add(sink.source_bytes.at(pos), head - pos);
    const ssize_t w = ::pwritev(sink.fd, parts, static_cast<int>(count), 0);
    done = w >= 0 && static_cast<std::uint64_t>(w) == head;
    return done;
}

// The same-layout output: first the head up to the page after the last piece
// written by value, then the rest file to file, so that on XFS and Btrfs the
// rest shares the source's extents whole (a clone needs page-aligned offsets)
// and no shared block is written over.
bool flush_same_layout(output_sink& sink) noexcept {
    const std::uint64_t end = sink.written;
    std::uint64_t head = 0;
    if (!sink.pieces.empty()) {
        const output_sink::piece& last = sink.pieces.back();
        head = std::min(end, (last.at + last.len + page_size - 1) / page_size * page_size);
    }
    bool done = false;
    if (!write_head_at_once(sink, head, done)) return false;
    std::uint64_t pos = 0;
    for (const output_sink::piece& p : done ? std::span<const output_sink::piece>{}
                                            : std::span<const output_sink::piece>{sink.pieces}) {
        if (!write_source_in_place(sink, pos, p.at - pos) ||
            !pwrite_all(sink.fd, sink.pending.data() + p.in_pending,
                        static_cast<std::size_t>(p.len), p.at)) {
            return false;
        }
        pos = p.at + p.len;
    }
    return (done || write_source_in_place(sink, pos, head - pos)) &&
           (head == end || copy_at_same_offsets(sink.source_fd, sink.fd, head, end - head));
}

bool is_discard(const output_sink& sink) noexcept {
    return sink.memory == nullptr && sink.fd < 0;
}

}  // namespace

output_sink memory_sink(std::vector<std::uint8_t>& out) noexcept {
    output_sink sink;
    sink.memory = &out;
    return sink;
}

output_sink file_sink(int fd, int source_fd) noexcept {
    output_sink sink;
    sink.fd = fd;
    sink.source_fd = source_fd;
    return sink;
}

output_sink discard_sink() noexcept {
    return {};
}

// Small pieces gather in the buffer; a piece that does not fit goes out
// directly after it, so a large write costs one system call.
void sink_write(output_sink& sink, std::span<const std::uint8_t> bytes) noexcept {
    if (sink.failed || bytes.empty() || is_discard(sink)) return;
    if (sink.same_layout) {  // kept for the flush
        // Many pieces would cost a write each and hold them all in memory: the
        // layout gives way to the plain copy, which batches them.
        constexpr std::size_t most_layout_pieces = 64;
        if (sink.pieces.size() >= most_layout_pieces) {
            sink.layout_broken = sink.failed = true;
            return;
        }
        try {
            sink.pieces.push_back({sink.written, bytes.size(), sink.pending.size()});
            sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());
        } catch (...) {
            sink_failed(sink);
            return;
        }
        sink.written += bytes.size();
        return;
    }
    try {
        if (sink.memory != nullptr) {
            sink.memory->insert(sink.memory->end(), bytes.begin(), bytes.end());
            return;
        }
        if (sink.pending.capacity() == 0) sink.pending.reserve(sink_buffer_size);
        if (sink.range_len == 0 && bytes.size() <= sink.pending.capacity() - sink.pending.size()) {
            sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());
            return;
        }
    } catch (...) {
        errno = ENOMEM;
        sink_failed(sink);
        return;
    }
    if (sink.range_len == 0 && !sink.pending.empty() && bytes.size() >= sink_buffer_size &&
        bytes.size() <= most_per_write) {
        // The buffered bytes and the large piece in one call.
        if (write_both(sink.fd, sink.pending, bytes)) {
            sink.written += sink.pending.size() + bytes.size();
        } else {
            sink_failed(sink);
        }
        sink.pending.clear();
        return;
    }
    if (!flush_pending(sink)) return;
    if (bytes.size() < sink_buffer_size) {
        sink.pending.insert(sink.pending.end(), bytes.begin(), bytes.end());  // within capacity
    } else if (write_all(sink.fd, bytes.data(), bytes.size())) {
        sink.written += bytes.size();
    } else {
        sink_failed(sink);
    }
}

// Small loaded ranges are buffered like any bytes; the others are kept as one
// range of the source, grown while the next range adjoins it (a PNG's run of
// image chunks), and copied file to file.
void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t loaded_from,
                       std::uint64_t off, std::uint64_t n) noexcept {
    if (sink.failed || n == 0 || is_discard(sink)) return;
    const std::uint64_t at = loaded_from + off;  // in the file
    if (sink.same_layout) {  // the bytes stay where they are, or the layout breaks
        if (at == sink.written) {
            sink.written += n;
            sink.source_bytes = loaded;
        } else {
            sink.layout_broken = sink.failed = true;
        }
        return;
    }
    const bool in_memory = loaded.contains(off, n);
    if (sink.range_len > 0 && at == sink.range_off + sink.range_len) {
        sink.range_len += n;
        return;
    }
    // Loaded bytes go out from memory: a large piece in one write of its own.
    if (in_memory) {
        sink_write(sink, {loaded.at(off), static_cast<std::size_t>(n)});
        return;
    }
    if (sink.memory != nullptr && sink.whole_source.contains(at, n)) {
        sink_write(sink, {sink.whole_source.at(at), static_cast<std::size_t>(n)});
        return;
    }
    if (sink.memory != nullptr || sink.source_fd < 0) {  // bytes this sink cannot reach
        sink_failed(sink);
        return;
    }
    if (sink.range_len > 0 && !flush_pending(sink)) return;
    sink.range_off = at;
    sink.range_len = n;
}

void sink_write_source(output_sink& sink, byte_view loaded, std::uint64_t off,
                       std::uint64_t n) noexcept {
    sink_write_source(sink, loaded, 0, off, n);
}

void sink_write_plan(output_sink& sink, byte_view loaded,
                     std::span<const planned_piece> plan) noexcept {
    for (const planned_piece& p : plan) {
        if (p.built != nullptr) {
            sink_write(sink, {p.built, static_cast<std::size_t>(p.len)});
        } else {
            sink_write_source(sink, loaded, p.off, p.len);
        }
    }
}

bool sink_flush(output_sink& sink) noexcept {
    if (sink.memory != nullptr || is_discard(sink)) return !sink.failed;
    if (sink.same_layout) {
        if (!sink.failed && !flush_same_layout(sink)) sink_failed(sink);
        return !sink.failed;
    }
    return flush_pending(sink);
}

}  // namespace photometa
