// Writing one stripped copy: into an output the user named, below a
// directory, beside the source, to a stream, or in place. Files are put in
// place by the library's one writer (io/replace.h): its in-place strip, and
// a copy placed without clobbering or over a regular file alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>

#include "io/replace.h"
#include "read/read.h"
#include "strip/strip.h"
#include "strip_command.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// A copy at `path` of `original`, made at `level`.
strip_result written(const char* original, const char* path, std::int64_t size, int level) {
    strip_result r{outcome::stripped, {}, -size, {}, {}};
    copy_facts(r, path, level);
    if (level == EXIF_STRIP_GPS || level == EXIF_STRIP_GPS_DEVICE)
        r.cleared_whole = photometa::exif_blocks_cleared(original, path);
    return r;
}

strip_result failed(std::string reason) {
    return {outcome::failed, std::move(reason), 0, {}, {}};
}

std::optional<std::int64_t> size_of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return std::int64_t{st.st_size};
}

// What a strip's status means: a source the walks refuse is named by its
// format; a failure to write is `write_failure`.
std::string strip_failure(photometa::status s, const char* input, std::string write_failure) {
    using photometa::status;
    switch (s) {
        case status::damaged: {
            photometa::image_format format = photometa::image_format::none;
            photometa::file_format(input, format);
            const std::string_view name = photometa::format_name(format);
            return "malformed " + std::string(name.empty() ? "image" : name) + " data";
        }
        case status::not_found:
        case status::is_directory:
        case status::not_regular_file:
        case status::empty_file:
        case status::too_large:
        case status::unsupported_format:
        case status::unproved:
        case status::out_of_memory:
        case status::changed: return std::string(photometa::status_text(s));
        default: return write_failure;
    }
}

// The strip the command runs: the library's, with what failed.
photometa::status strip_to(const char* input, const char* output, int level) {
    return photometa::strip_file_status(input, output, level);
}

// The copy for -o, in the output's directory and held open: the library
// writes it through the descriptor, and every later step is taken from the
// directory's descriptor (the library's writer), so no name that someone
// else may have replaced meanwhile is ever followed.
struct pending_output {
    photometa::pending_copy copy;
    mode_t mode = 0;  // of a new file: 0666 less the umask
};

// `parent`, when open, is the directory itself, and `dir` only its name.
// errno on failure.
int create_pending(const std::string& dir, pending_output& out, int parent = -1) {
    // O_PATH: a directory one may write but not list still takes the copy.
    out.copy.dir.reset(parent >= 0 ? ::fcntl(parent, F_DUPFD_CLOEXEC, 0)
                                   : ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out.copy.dir.fd < 0) return errno;
    if (const int error = photometa::open_pending_copy(out.copy, 0666); error != 0) return error;
    struct stat st {};
    if (::fstat(out.copy.file.fd, &st) != 0) return errno;
    out.mode = st.st_mode & 07777;
    // The library opens the copy again through /proc: its owner must be
    // able to, whatever the umask leaves.
    constexpr mode_t owner_access = S_IRUSR | S_IWUSR;
    if ((out.mode & owner_access) != owner_access &&
        ::fchmod(out.copy.file.fd, out.mode | owner_access) != 0) {
        return errno;
    }
    return 0;
}

std::string directory_of(const fs::path& file) {
    return file.has_parent_path() ? file.parent_path().string() : std::string(".");
}

// A copy that exists already without -f: passed over and counted, not failed.
strip_result exists_already() {
    return {outcome::skipped_existing, {}, 0, {}, {}};
}
constexpr std::string_view not_regular_reason = "exists and is not a regular file";

// Into a copy beside `target`, then renamed over it.
strip_result replace_file(const strip_job& job, const char* input, int level,
                          const std::string& target, bool replace, const timespec* times,
                          bool* existed = nullptr, int parent = -1) {
    const std::string dir = directory_of(target);
    const std::string name = fs::path(target).filename().string();
    pending_output out;
    if (const int error = create_pending(dir, out, parent); error != 0) {
        return failed("cannot write in " + display_name(dir) + ": " + plain_reason(error));
    }
    const std::string held = descriptor_path(out.copy.file.fd);
    if (const auto s = strip_to(input, held.c_str(), level); s != photometa::status::ok) {
        return failed(strip_failure(s, input,
                                    "writing " + display_name(job.output) +
                                        " failed: " + std::string(photometa::status_text(s))));
    }
    struct stat copy {};
    if (::fstat(out.copy.file.fd, &copy) != 0) {
        return failed("writing " + display_name(job.output) + " failed: " + plain_reason(errno));
    }
    strip_result result = written(input, held.c_str(), copy.st_size, level);
    if (::fchmod(out.copy.file.fd, out.mode) != 0 ||
        (times != nullptr && ::futimens(out.copy.file.fd, times) != 0)) {
        return failed("writing " + display_name(job.output) + " failed: " + plain_reason(errno));
    }
    const auto how =
        replace ? photometa::placement::replace_regular : photometa::placement::no_clobber;
    if (const int error = photometa::place_copy(out.copy, name.c_str(), how); error != 0) {
        if (error == EEXIST) {
            if (existed != nullptr) *existed = true;
            return exists_already();
        }
        if (error == photometa::place_target_changed) {
            return failed(display_name(job.output) + " " + std::string(not_regular_reason));
        }
        if (error == photometa::place_copy_swapped) {
            return failed("cannot write " + display_name(job.output) +
                          ": its copy was replaced in " + display_name(dir) + "; nothing written");
        }
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    return result;
}

// Strips into a file without a name, so that a failure writes nothing where
// the copy is bound; nullopt when the copy is ready in `copy`.
std::optional<strip_result> strip_unnamed(const strip_job& job, const char* input, int level,
                                          unique_fd& copy) {
    int error = 0;
    copy = open_unnamed_temporary(error);
    if (copy.fd < 0) return failed("cannot make a temporary copy: " + plain_reason(error));
    if (const auto s = strip_to(input, descriptor_path(copy.fd).c_str(), level);
        s != photometa::status::ok) {
        return failed(strip_failure(s, input,
                                    "writing " + display_name(job.output) +
                                        " failed: " + std::string(photometa::status_text(s))));
    }
    return std::nullopt;
}

// Sends a ready copy of `input` whole to `to`.
strip_result send_copy(const strip_job& job, const char* input, int level, const unique_fd& copy,
                       int to) {
    struct stat st {};
    if (::fstat(copy.fd, &st) != 0) return failed(plain_reason(errno));
    int error = 0;
    if (!copy_file_to(copy.fd, to, error)) {
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    return written(input, descriptor_path(copy.fd).c_str(), st.st_size, level);
}

strip_result write_stream(const strip_job& job, const char* input, int level, int to) {
    unique_fd copy;
    if (auto failure = strip_unnamed(job, input, level, copy)) return std::move(*failure);
    return send_copy(job, input, level, copy, to);
}

strip_result write_to_device(const strip_job& job, const char* input, int level) {
    // Opened only once the copy is ready: a FIFO's open waits for a reader.
    const unique_fd probe(::open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (probe.fd >= 0 && ::isatty(probe.fd) == 1) {
        return failed("is a terminal: binary data is not written there");
    }
    unique_fd copy;
    if (auto failure = strip_unnamed(job, input, level, copy)) return std::move(*failure);
    const unique_fd out(::open(job.output.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (out.fd < 0)
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
    if (::isatty(out.fd) == 1) return failed("is a terminal: binary data is not written there");
    return send_copy(job, input, level, copy, out.fd);
}

// A name the command made up (a --suffix copy, a file below -o DIR) is never
// followed: a new one is linked without replacing anything, an existing
// regular file is replaced only with `force` and then the name itself, from
// the directory's descriptor; anything else there stays and the file fails.
// `parent`, when open, is the output's directory.
strip_result write_invented(const strip_job& job, const char* input, int level, bool force,
                            const timespec* times, int parent, std::mutex& directories) {
    if (job.make_parent) {
        const std::lock_guard lock(directories);
        std::error_code error;
        const std::string dir = directory_of(job.output);
        fs::create_directories(dir, error);
        if (error)
            return failed("cannot create " + display_name(dir) + ": " +
                          plain_reason(error.value()));
        // Below a directory most names are new: no lookup before the rename,
        // which would wait on the directory that the other workers write.
    } else {
        struct stat st {};
        const std::string name = fs::path(job.output).filename().string();
        const int found = parent >= 0
                              ? ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                              : ::fstatat(AT_FDCWD, job.output.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (found != 0 && errno != ENOENT) {
            return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
        }
        if (found == 0) {
            if (!S_ISREG(st.st_mode)) {
                return failed(display_name(job.output) + " " + std::string(not_regular_reason));
            }
            if (!force) return exists_already();
            return replace_file(job, input, level, job.output, true, times, nullptr, parent);
        }
    }
    bool existed = false;
    strip_result r = replace_file(job, input, level, job.output, false, times, &existed, parent);
    if (!existed) return r;
    // There after all: replaced only if it is a regular file, the name
    // renamed over (a name swapped meanwhile is replaced, never followed).
    struct stat st {};
    if (::fstatat(AT_FDCWD, job.output.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(display_name(job.output) + " " + std::string(not_regular_reason));
    }
    if (!force) return r;
    return replace_file(job, input, level, job.output, true, times);
}

// An output named by the user: never renamed over anything but a regular
// file, a symbolic link's target is replaced, a FIFO or character device
// written to.
strip_result write_output(const strip_job& job, const char* input, int level, bool force,
                          const timespec* times) {
    if (job.to_stdout) return write_stream(job, input, level, STDOUT_FILENO);
    const char* output = job.output.c_str();
    struct stat st {};
    if (::lstat(output, &st) != 0) {
        const int error = errno;
        if (error == ENOENT) return replace_file(job, input, level, job.output, force, times);
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    if (S_ISLNK(st.st_mode) && ::stat(output, &st) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return failed("cannot write " + display_name(job.output) +
                          ": a symbolic link to a missing file");
        }
        return failed("cannot write " + display_name(job.output) + ": " + plain_reason(error));
    }
    if (S_ISREG(st.st_mode)) {
        if (!force) return exists_already();
        char resolved[PATH_MAX];
        if (::realpath(output, resolved) == nullptr) {
            return failed("cannot write " + display_name(job.output) + ": " + plain_reason(errno));
        }
        return replace_file(job, input, level, resolved, true, times);
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return write_to_device(job, input, level);
    if (S_ISDIR(st.st_mode)) return failed(display_name(job.output) + " is a directory");
    return failed(display_name(job.output) + " is not a regular file, FIFO or character device");
}

// Whether this process may give a new file the owner and group of `st`, as
// the library's in-place strip must: root may, others only for their own
// file in a group of theirs.
bool may_keep_owner(const struct stat& st) {
    const uid_t me = ::geteuid();
    if (me == 0) return true;
    if (st.st_uid != me) return false;
    if (st.st_gid == ::getegid()) return true;
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, st.st_gid) != groups.begin() + n;
}

// The file `name` in the directory `dir` (a descriptor, or AT_FDCWD with a
// path) replaced by the library's in-place strip, given `input`, the name
// through which the library reaches the same file. A file the caller may
// not write, or whose owner and group the copy cannot have, stays as it is.
strip_result strip_in_place(const char* input, int dir, const std::string& name, int level,
                            const timespec* times) {
    // A name the user gave leads where its links lead, as the library's does.
    const int no_follow = dir == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW;
    struct stat source {};
    const bool known = ::fstatat(dir, name.c_str(), &source, no_follow) == 0;
    // Held so that the copy can be compared with the original it replaced.
    const unique_fd original(
        ::openat(dir, name.c_str(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow != 0 ? O_NOFOLLOW : 0)));
    if (const auto s = strip_to(input, input, level); s != photometa::status::ok) {
        std::string write_failure =
            "replacing the file failed: " + std::string(photometa::status_text(s));
        const std::string folder = dir == AT_FDCWD ? directory_of(fs::path(name)) : ".";
        if (::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
            write_failure = "is not writable: " + plain_reason(errno);
        } else if (::faccessat(dir, folder.c_str(), W_OK, AT_EACCESS) != 0) {
            write_failure =
                dir == AT_FDCWD
                    ? "cannot write in " + display_name(folder) + ": " + plain_reason(errno)
                    : "cannot write in its directory: " + plain_reason(errno);
        } else if (known && !may_keep_owner(source)) {
            write_failure = "its owner and group cannot be kept: " + plain_reason(EPERM);
        }
        return failed(strip_failure(s, input, write_failure));
    }
    // The copy now under the name: `input` may still lead to the original.
    const unique_fd copy(::openat(
        dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (no_follow != 0 ? O_NOFOLLOW : 0)));
    struct stat now {};
    if (copy.fd < 0 || ::fstat(copy.fd, &now) != 0)
        return failed("replacing the file failed: " + plain_reason(errno));
    strip_result result = written(original.fd >= 0 ? descriptor_path(original.fd).c_str() : input,
                                  descriptor_path(copy.fd).c_str(), now.st_size, level);
    // After the audit of the copy, whose reads would change its access time.
    if (times != nullptr) {
        if (::utimensat(dir, name.c_str(), times, no_follow) != 0) {
            return failed("stripped, but its times could not be kept: " + plain_reason(errno));
        }
    }
    return result;
}

bool output_exists(const strip_job& job) {
    struct stat st {};
    return ::lstat(job.output.c_str(), &st) == 0;
}

// A file -f would replace: a FIFO or device is written to, never "exists";
// a link below an output directory is never followed.
bool regular_output_exists(const strip_job& job) {
    struct stat st {};
    const int found =
        job.make_parent ? ::lstat(job.output.c_str(), &st) : ::stat(job.output.c_str(), &st);
    return found == 0 && S_ISREG(st.st_mode);
}

strip_result strip_opened(const strip_job& job, const strip_options& o, const char* input,
                          const opened_in_tree* opened, std::mutex& directories) {
    // Taken before any read, which may change the access time.
    struct stat source {};
    const bool timed = o.preserve_time && ::stat(input, &source) == 0;
    const timespec times[2] = {source.st_atim, source.st_mtim};
    const timespec* keep = timed ? times : nullptr;
    photometa::image_format format = photometa::image_format::none;
    if (const auto s = photometa::file_format(input, format); s != photometa::status::ok)
        return failed(std::string(photometa::status_text(s)));
    if (!photometa::format_handled(format)) {
        if (format != photometa::image_format::none)
            return {outcome::not_stripped, std::string(photometa::format_name(format)), 0, {}, {}};
        if (job.in.walked) return {outcome::skipped, {}, 0, {}, {}};
        return failed(std::string(photometa::status_text(photometa::status::unsupported_format)));
    }
    if (o.mode != output_mode::in_place && !job.to_stdout &&
        (o.skip_existing
             ? output_exists(job)
             : o.mode == output_mode::to_path && !o.force && regular_output_exists(job))) {
        return exists_already();
    }
    const std::int64_t before = size_of(input).value_or(0);
    const source_facts facts = facts_of(input, o.level);
    strip_result result;
    if (o.mode == output_mode::suffix) {
        // --suffix names copies of its own: they are replaced as --in-place would.
        const int parent = opened != nullptr ? opened->parent.fd : -1;
        result = write_invented(job, input, o.level, true, keep, parent, directories);
    } else if (job.make_parent) {
        result = write_invented(job, input, o.level, o.force, keep, -1, directories);
    } else if (o.mode != output_mode::in_place) {
        result = write_output(job, input, o.level, o.force, keep);
    } else if (opened != nullptr) {
        result = strip_in_place(input, opened->parent.fd, opened->name, o.level, keep);
    } else {
        result = strip_in_place(input, AT_FDCWD, job.in.shown, o.level, keep);
    }
    result.removed += before;  // the writers gave minus the copy's size
    result.facts = facts;
    return result;
}

}  // namespace

strip_result strip_one(const strip_job& job, const strip_options& o, std::mutex& directories) {
    if (!job.in.problem.empty()) return failed(job.in.problem);
    const opened_input opened = open_input(job.in);
    if (opened.error == ELOOP) return {outcome::skipped_link, {}, 0, {}, {}};
    if (opened.error == EINVAL) return {outcome::skipped, {}, 0, {}, {}};
    if (opened.error != 0) return failed(plain_reason(opened.error));
    return strip_opened(job, o, opened.path.c_str(), job.in.walked ? &opened.tree : nullptr,
                        directories);
}

}  // namespace cli
