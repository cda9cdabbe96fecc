// The files the command hands to the library: streams copied into unnamed
// temporary files, files of a walk opened without following links, and
// outputs written without replacing anything but a regular file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli.h"
#include "io/rw.h"

namespace cli {

namespace {

// One past what the library loads, so the copy's size says "too large".
constexpr std::uint64_t largest_copy = std::uint64_t{64} * 1024 * 1024 + 1;
constexpr std::size_t copy_buffer_size = 64 * 1024;

// An empty TMPDIR counts as unset, so that the fallback name below is not built at the root
// directory.
std::string temporary_directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace

// The name works only in this process and only while the descriptor stays open. On Linux, opening
// a regular file through it starts at offset 0, so a copy just written needs no rewind.
std::string descriptor_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

unique_fd open_unnamed_temporary(int& error) {
    const std::string dir = temporary_directory();
    unique_fd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.fd >= 0) return file;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/.photometa-XXXXXX";
    // mkostemp fills in the X's within `name` itself, which is why the unlink that follows removes
    // the right file. The descriptor keeps the data reachable until it is closed. On failure the
    // error reported is that of this second attempt.
    file.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (file.fd < 0) {
        error = errno;
        return file;
    }
    ::unlink(name.c_str());
    return file;
}

// Reads until the end of the stream or until the copy is too large to load. `path` is set only on
// success; otherwise `problem` says why. An empty stream is no problem here and gives an empty
// copy.
stream_copy copy_stream(int from) {
    stream_copy copy;
    if (::isatty(from) == 1) {
        copy.problem = "is a terminal (pipe or redirect the file in)";
        return copy;
    }
    int error = 0;
    copy.file = open_unnamed_temporary(error);
    if (copy.file.fd < 0) {
        copy.problem = "cannot make a temporary copy: " + plain_reason(error);
        return copy;
    }
    std::vector<std::uint8_t> buffer(copy_buffer_size);
    std::uint64_t total = 0;
    // The total is checked between reads, not within one. After 1024 full reads of 64 KiB it is
    // exactly 64 MiB, one below the bound, so one more read follows; any data in it makes the copy
    // too large, and the loop ends.
    while (total < largest_copy) {
        const ssize_t r = photometa::read_once(from, buffer.data(), buffer.size());
        if (r < 0 && errno == EAGAIN) {
            // A FIFO opened without blocking: wait for its writer's data.
            const int flags = ::fcntl(from, F_GETFL);
            // With O_NONBLOCK cleared the next read waits, so this loop does not spin while the
            // writer is slow.
            if (flags >= 0 && ::fcntl(from, F_SETFL, flags & ~O_NONBLOCK) == 0) continue;
        }
        if (r < 0) {
            copy.problem = plain_reason(errno);
            return copy;
        }
        if (r == 0) break;
        if (!photometa::write_all(copy.file.fd, buffer.data(), static_cast<std::size_t>(r))) {
            copy.problem = "cannot make a temporary copy: " + plain_reason(errno);
            return copy;
        }
        total += static_cast<std::uint64_t>(r);
    }
    copy.path = descriptor_path(copy.file.fd);
    return copy;
}

bool names_a_stream(const std::string& file) {
    // Decided without looking at the disk, so a file really named "-" has to be given as "./-".
    if (file == "-") return true;
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

stream_copy copy_named_stream(const char* path) {
    // O_NONBLOCK: a FIFO without a writer reads as empty instead of hanging.
    const unique_fd from(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (from.fd < 0) {
        stream_copy copy;
        copy.problem = plain_reason(errno);
        return copy;
    }
    return copy_stream(from.fd);
}

// Passes its own offset for each read, so it does not depend on where an earlier reader left
// `from`; `to` is written at its current position.
bool copy_file_to(int from, int to, int& error) {
    std::vector<std::uint8_t> buffer(copy_buffer_size);
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t r = photometa::read_once(from, buffer.data(), buffer.size(), offset);
        if (r < 0) return error = errno, false;
        if (r == 0) return true;
        if (!photometa::write_all(to, buffer.data(), static_cast<std::size_t>(r)))
            return error = errno, false;
        offset += static_cast<std::uint64_t>(r);
    }
}

opened_in_tree open_in_tree(int root, const std::filesystem::path& relative, int file_flags) {
    opened_in_tree result;
    const auto fail = [&result](int error) {
        result.file.reset();
        result.error = error;
        return std::move(result);
    };
    // Works on a duplicate, since `dir` closes what it holds at each step while the caller's root
    // must stay open for other files.
    unique_fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (dir.fd < 0) return fail(errno);
    auto part = relative.begin();
    const auto last = std::prev(relative.end());
    for (; part != last; ++part) {
        const int next =
            ::openat(dir.fd, part->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(errno);
        dir.reset(next);
    }
    result.name = last->string();
    result.file.reset(
        ::openat(dir.fd, result.name.c_str(), file_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (result.file.fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(result.file.fd, &st) != 0) return fail(errno);
    // Tested on the open descriptor and not by name, so the answer holds for the very file that is
    // returned.
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    result.parent = std::move(dir);
    return result;
}

// Never answers less than 1 unless `wanted` is 0 and room remains. With a limit of 256, 18
// reserved and 6 per job, (256 - 18) / 6 gives 39; a limit at or below the reserve gives 1.
// Without a known limit, `wanted` stands.
unsigned descriptor_bounded_jobs(unsigned wanted, unsigned per_job, unsigned reserved) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const rlim_t available = limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0;
    const rlim_t fit = available / per_job;
    if (fit < 1) return 1;
    return fit < wanted ? static_cast<unsigned>(fit) : wanted;
}

}  // namespace cli
