// The in-place replacement: a complete copy, made without a name beside the
// original, owned and permitted as the original, put in its place by one
// rename from the directory descriptor.
#include "io/replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace photometa {

namespace {

// The target of an in-place replacement: its directory, held open so that every
// later step names the file relative to it, and its name there.
struct target_place {
    unique_fd dir;
    std::string name;
};

// Resolves the path once: symbolic links on the way are followed here and
// never again, so a path swapped later cannot redirect the rename.
std::optional<target_place> resolve_target(const char* path) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr) return std::nullopt;
    const std::string_view full{resolved};
    const std::size_t slash = full.rfind('/');  // the resolved path is absolute
    if (slash == std::string_view::npos || slash + 1 == full.size()) return std::nullopt;
    const std::string dir{slash == 0 ? std::string_view{"/"} : full.substr(0, slash)};
    target_place place{unique_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)},
                       std::string{full.substr(slash + 1)}};
    if (place.dir.fd < 0) return std::nullopt;
    return place;
}

// Whether the name is, right now, the source itself as a regular file (not
// a symbolic link to it, not something put in its place).
bool names_source(const target_place& place, const struct stat& source) noexcept {
    struct stat st {};
    return ::fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && same_file(st, source);
}

// A temporary name in the target's directory, removed unless renamed.
struct temporary_name {
    int dir = -1;
    std::string name;

    temporary_name() = default;
    temporary_name(const temporary_name&) = delete;
    temporary_name& operator=(const temporary_name&) = delete;
    ~temporary_name() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
};

std::string random_name() {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t noise[12];
    if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        // No entropy yet (early boot): the clock and the id differ between callers.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(::gettid()) << 32) ^
                          reinterpret_cast<std::uintptr_t>(&now);
        for (std::uint8_t& b : noise) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            b = static_cast<std::uint8_t>(x >> 56);
        }
    }
    std::string name = ".photometa-";
    for (const std::uint8_t b : noise) name += letters[b % (sizeof letters - 1)];
    return name;
}

constexpr int name_attempts = 100;

// Gives the unnamed file a temporary name, just before the rename.
bool link_unnamed(int fd, temporary_name& temp) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    for (int i = 0; i < name_attempts; ++i) {
        std::string name = random_name();
        int rc = ::linkat(AT_FDCWD, proc_path.c_str(), temp.dir, name.c_str(), AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == ENOENT) {  // no /proc: the direct way, which needs privilege
            rc = ::linkat(fd, "", temp.dir, name.c_str(), AT_EMPTY_PATH);
        }
        if (rc == 0) {
            temp.name = std::move(name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// A new named file, where the filesystem has no unnamed ones.
unique_fd create_named(temporary_name& temp) {
    for (int i = 0; i < name_attempts; ++i) {
        std::string name = random_name();
        unique_fd fd{
            ::openat(temp.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (fd.fd >= 0) {
            temp.name = std::move(name);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return unique_fd{};
}

constexpr const char* access_list_name = "system.posix_acl_access";

// An access list in the kernel's xattr form: a little-endian version word (2),
// then entries of a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr std::uint32_t access_list_version = 2;
constexpr std::uint16_t list_owner = 0x01, list_group = 0x04, list_others = 0x20;
constexpr std::size_t list_header = 4, list_entry = 8;

std::uint16_t little16(const char* p) noexcept {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                      static_cast<unsigned char>(p[1]) << 8);
}

// Whether a list says no more than the mode bits do (owner, group, others):
// a file with it grants exactly what its mode grants.
bool mode_only_list(std::span<const char> value) noexcept {
    if (value.size() < list_header || (value.size() - list_header) % list_entry != 0 ||
        (little16(value.data()) | std::uint32_t{little16(value.data() + 2)} << 16) !=
            access_list_version) {
        return false;
    }
    for (std::size_t at = list_header; at < value.size(); at += list_entry) {
        const std::uint16_t tag = little16(value.data() + at);
        if (tag != list_owner && tag != list_group && tag != list_others) return false;
    }
    return true;
}

// The list that holds only the mode: the kernel stores it as no list at all.
std::array<char, list_header + 3 * list_entry> list_of_mode(mode_t mode) noexcept {
    std::array<char, list_header + 3 * list_entry> list{};
    list[0] = static_cast<char>(access_list_version);
    const std::uint16_t tags[3] = {list_owner, list_group, list_others};
    const unsigned shifts[3] = {6, 3, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        char* e = list.data() + list_header + i * list_entry;
        e[0] = static_cast<char>(tags[i]);
        e[2] = static_cast<char>((mode >> shifts[i]) & 7);
        std::memset(e + 4, 0xFF, 4);  // no id
    }
    return list;
}

// One attribute's value; nullopt when the file has none by that name (or
// the filesystem keeps none), `failed` when it could not be read.
std::optional<std::vector<char>> attribute_of(int fd, const char* name, bool& failed) {
    for (int attempt = 0; attempt < 4; ++attempt) {  // it may grow between the calls
        const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            failed = errno != ENODATA && errno != ENOTSUP;
            return std::nullopt;
        }
        std::vector<char> value(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) break;
    }
    failed = true;
    return std::nullopt;
}

// The names of a file's extended attributes, each ending in a zero byte.
bool attribute_names(int fd, std::vector<char>& names) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t listed = ::flistxattr(fd, nullptr, 0);
        if (listed < 0) {
            names.clear();
            return errno == ENOTSUP;
        }
        names.resize(static_cast<std::size_t>(listed));
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    return false;
}

bool lists_name(std::span<const char> names, std::string_view name) noexcept {
    for (std::size_t at = 0; at < names.size();) {
        const std::string_view n{names.data() + at};
        if (n == name) return true;
        at += n.size() + 1;
    }
    return false;
}

// Gives the copy the original's extended attributes, its access control
// list among them: without it a copy replacing a file could be readable by
// those the list kept out. A copy made in a directory with a default list
// starts with a list of its own, inherited from the directory; where the
// original has none, that list goes, as does any other attribute the
// original lacks. Attributes the caller may not set or remove (a security
// label the system chooses itself) are left as the system made them; the
// list itself must come out as the original's, or the strip fails.
bool copy_extended_attributes(int from, int to, mode_t mode) noexcept {
    try {
        std::vector<char> names;
        if (!attribute_names(from, names)) return false;
        for (std::size_t at = 0; at < names.size();) {
            const char* name = names.data() + at;
            at += std::strlen(name) + 1;
            const bool access_list = std::string_view{name} == access_list_name;
            bool failed = false;
            const auto value = attribute_of(from, name, failed);
            const bool copied =
                value && ::fsetxattr(to, name, value->data(), value->size(), 0) == 0;
            if (!copied && access_list && (failed || value)) return false;
        }
        std::vector<char> present;
        if (!attribute_names(to, present)) return false;
        for (std::size_t at = 0; at < present.size();) {
            const std::string_view name{present.data() + at};
            at += name.size() + 1;
            if (lists_name(names, name) || name.starts_with("security.")) continue;
            if (::fremovexattr(to, std::string{name}.c_str()) == 0 || errno == ENODATA) continue;
            if (name != access_list_name) continue;
            // Where the list cannot be removed, the list of the mode alone says the same.
            const auto list = list_of_mode(mode);
            if (::fsetxattr(to, access_list_name, list.data(), list.size(), 0) != 0) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Whether the copy grants exactly what the original does: the same mode
// bits, and the same access list or, where the original has none, none
// beyond the mode.
bool same_access(int from, int to, mode_t mode) {
    struct stat st {};
    if (::fstat(to, &st) != 0 || (st.st_mode & 07777) != (mode & 07777)) return false;
    bool failed = false;
    const auto original = attribute_of(from, access_list_name, failed);
    const auto copy = attribute_of(to, access_list_name, failed);
    if (failed) return false;
    if (original) return copy == original;
    return !copy || mode_only_list(*copy);
}

// The whole copy, owned as the original, with its permission bits and
// extended attributes, on the disk. The owner is set first: a change of
// owner clears set-id bits. The mode is set after the attributes, as
// setting a list rewrites the permission bits.
bool write_copy(int fd, const struct stat& source, int source_fd, copy_writer write) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_uid != source.st_uid || st.st_gid != source.st_gid) &&
        ::fchown(fd, source.st_uid, source.st_gid) != 0) {
        return false;  // a strip never changes who owns a file
    }
    try {
        return write.fn(write.context, fd) &&
               copy_extended_attributes(source_fd, fd, source.st_mode) &&
               ::fchmod(fd, source.st_mode & 07777) == 0 &&
               same_access(source_fd, fd, source.st_mode) && ::fsync(fd) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The source is the destination: the copy is made as a file
// without a name in the same directory (so a crash leaves nothing behind),
// reaches the disk, is named just before it replaces the original in one
// rename, and the directory is flushed. On any failure before the rename
// the original is untouched. Other hard links keep the original.
int replace_in_place(const char* path, int source_fd, copy_writer write) {
    struct stat source {};
    if (::fstat(source_fd, &source) != 0) return -1;
    const auto place = resolve_target(path);
    if (!place || !names_source(*place, source)) return -1;
    if (::faccessat(place->dir.fd, place->name.c_str(), W_OK, AT_EACCESS) != 0) return -1;

    temporary_name temp;
    temp.dir = place->dir.fd;
    unique_fd out{::openat(place->dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    if (out.fd >= 0) {
        if (!write_copy(out.fd, source, source_fd, write)) return -1;
        if (!link_unnamed(out.fd, temp)) out.close();
    }
    if (temp.name.empty()) {  // no unnamed files here, or no way to name one
        out = create_named(temp);
        if (out.fd < 0 || !write_copy(out.fd, source, source_fd, write)) return -1;
    }
    if (!out.close()) return -1;
    if (!names_source(*place, source)) return -1;
    if (::renameat(place->dir.fd, temp.name.c_str(), place->dir.fd, place->name.c_str()) != 0)
        return -1;
    temp.name.clear();
    // The rename is done; a failed flush still says the result may not last.
    return ::fsync(place->dir.fd) == 0 ? 0 : -1;
}

// Opens the destination without blocking (a FIFO without a reader is
// refused) and without truncating it yet: it may turn out to be the source.
unique_fd open_destination(const char* path) noexcept {
    return unique_fd{::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666)};
}

// Ready for writing: blocking again, and emptied when it is a file.
bool prepare_destination(int fd, const struct stat& st) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return !S_ISREG(st.st_mode) || st.st_size == 0 || ::ftruncate(fd, 0) == 0;
}

}  // namespace photometa
