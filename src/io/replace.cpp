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

// Links the unnamed file open at `fd` under `name` in `dir`: through /proc,
// or where there is none the direct way, which needs privilege.
int link_unnamed(int fd, int dir, const char* name) noexcept {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == ENOENT && ::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

// Whether the copy's temporary name still leads to the copy, not to
// something another user of the directory put in its place.
bool still_named(const pending_copy& copy) noexcept {
    struct stat st {};
    return ::fstatat(copy.dir.fd, copy.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == copy.dev && st.st_ino == copy.ino;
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

pending_copy::~pending_copy() {
    if (!name.empty() && still_named(*this)) ::unlinkat(dir.fd, name.c_str(), 0);
}

int open_pending_copy(pending_copy& copy, mode_t mode, bool unnamed) noexcept {
    try {
        copy.file.reset(unnamed ? ::openat(copy.dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode)
                                : -1);
        for (int attempt = 0; copy.file.fd < 0 && attempt < name_attempts; ++attempt) {
            std::string name = random_name();
            copy.file.reset(::openat(copy.dir.fd, name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            if (copy.file.fd >= 0) {
                copy.name = std::move(name);
            } else if (errno != EEXIST) {
                return errno;
            }
        }
        if (copy.file.fd < 0) return EEXIST;
        struct stat st {};
        if (::fstat(copy.file.fd, &st) != 0) return errno;
        copy.dev = st.st_dev;
        copy.ino = st.st_ino;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int name_pending_copy(pending_copy& copy) noexcept {
    try {
        for (int attempt = 0; copy.name.empty(); ++attempt) {
            std::string name = random_name();
            const int error = link_unnamed(copy.file.fd, copy.dir.fd, name.c_str());
            if (error == 0) {
                copy.name = std::move(name);
            } else if (error != EEXIST || attempt + 1 == name_attempts) {
                return error;
            }
        }
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int place_copy(pending_copy& copy, const char* target, placement how,
               const struct stat* source) noexcept {
    const int dir = copy.dir.fd;
    if (copy.name.empty() && how == placement::no_clobber) {
        // A link refuses an existing name: nothing to rename.
        try {
            return link_unnamed(copy.file.fd, dir, target);
        } catch (...) {
            return ENOMEM;
        }
    }
    if (const int error = name_pending_copy(copy); error != 0) return error;
    if (!still_named(copy)) return place_copy_swapped;
    struct stat st {};
    switch (how) {
        case placement::replace_source:
            if (source == nullptr || ::fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || !same_file(st, *source))
                return place_target_changed;
            if (::renameat(dir, copy.name.c_str(), dir, target) != 0) return errno;
            break;
        case placement::replace_regular:
            if (::fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
                return place_target_changed;
            if (::renameat(dir, copy.name.c_str(), dir, target) != 0) return errno;
            break;
        case placement::no_clobber:
            if (::renameat2(dir, copy.name.c_str(), dir, target, RENAME_NOREPLACE) != 0) {
                if (errno != EINVAL) return errno;
                // A file system without the flag: a hard link refuses an existing name too.
                if (::linkat(dir, copy.name.c_str(), dir, target, 0) != 0) return errno;
                ::unlinkat(dir, copy.name.c_str(), 0);
            }
            break;
    }
    copy.name.clear();
    return 0;
}

// The source is the destination: the copy is made as a file without a name
// in the same directory (so a crash leaves nothing behind), reaches the
// disk, is named just before it replaces the original in one rename, and
// the directory is flushed. On any failure before the rename the original
// is untouched. Other hard links keep the original.
bool replace_in_place(const char* path, int source_fd, copy_writer write) {
    struct stat source {};
    if (::fstat(source_fd, &source) != 0) return false;
    auto place = resolve_target(path);
    if (!place || !names_source(*place, source)) return false;
    if (::faccessat(place->dir.fd, place->name.c_str(), W_OK, AT_EACCESS) != 0) return false;

    pending_copy unnamed, named;
    unnamed.dir = std::move(place->dir);
    pending_copy* copy = &unnamed;
    if (open_pending_copy(unnamed, 0600) != 0) return false;
    if (!write_copy(unnamed.file.fd, source, source_fd, write)) return false;
    if (name_pending_copy(unnamed) != 0) {
        // No way to name an unnamed file here: the copy again, under a name.
        unnamed.file.close();
        named.dir.reset(::fcntl(unnamed.dir.fd, F_DUPFD_CLOEXEC, 0));
        if (named.dir.fd < 0 || open_pending_copy(named, 0600, false) != 0 ||
            !write_copy(named.file.fd, source, source_fd, write))
            return false;
        copy = &named;
    }
    if (!copy->file.close()) return false;
    if (place_copy(*copy, place->name.c_str(), placement::replace_source, &source) != 0)
        return false;
    // The rename is done; a failed flush still says the result may not last.
    return ::fsync(copy->dir.fd) == 0;
}

// Opens the destination without blocking (a FIFO without a reader is
// refused) and without truncating it yet: it may turn out to be the source.
unique_fd open_destination(const char* path) noexcept {
    return unique_fd{::open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666)};
}

// Ready for writing: emptied when it is a file, else blocking again
// (O_NONBLOCK changes nothing for a regular file).
bool prepare_destination(int fd, const struct stat& st) noexcept {
    if (S_ISREG(st.st_mode)) return st.st_size == 0 || ::ftruncate(fd, 0) == 0;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace photometa
