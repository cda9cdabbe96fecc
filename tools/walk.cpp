// Directory walks that stay inside the named tree: every step is taken from
// the directory's own descriptor and never through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Turns the names on the command line into a flat plan of inputs, then opens them one at a time
// for a callback. plan_inputs keeps plain files and streams as single entries and replaces a
// directory by what walk_tree finds in it, where walk_directory calls itself for each level.
// Failures become entries with a problem text, so one unreadable directory does not stop the rest.
// Walked entries are opened later relative to their root's descriptor, so the plan has to outlive
// the opening. walk_state only refers to its caller's objects and must not outlast the walk.
struct walk_state {
    const std::string& root;
    const walk_rules& rules;
    walk_listing& listing;
};

// Takes ownership of `fd`; the names of its entries, sorted.
std::vector<std::string> entry_names(int fd, int& error) {
    std::vector<std::string> names;
    // On success the stream owns `fd` and closedir closes it; on failure it is still ours to
    // close, after errno is saved.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        error = errno;
        ::close(fd);
        return names;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Read before closedir, which may change errno.
    error = errno;
    ::closedir(dir);
    // readdir promises no order; sorting makes repeated walks list the same tree alike.
    std::sort(names.begin(), names.end());
    return names;
}

void add_failure(walk_state& s, const fs::path& relative, int error) {
    walked_file failed;
    failed.relative = relative;
    // An empty `relative` means the root itself failed. Joining it would add a slash: "photos"
    // would show as "photos/".
    failed.path = relative.empty() ? s.root : (fs::path(s.root) / relative).string();
    failed.problem = plain_reason(error);
    s.listing.files.push_back(std::move(failed));
}

// Walks the directory open at `fd` (owned here), found at `relative`.
void walk_directory(walk_state& s, int fd, const fs::path& relative) {
    // A second descriptor for the entries' lookups; the first feeds readdir.
    const fd_handle lookups(::dup(fd));
    int error = lookups.fd < 0 ? errno : 0;
    if (error != 0) ::close(fd);
    const std::vector<std::string> names =
        error == 0 ? entry_names(fd, error) : std::vector<std::string>{};
    if (error != 0) return add_failure(s, relative, error);

    for (const std::string& name : names) {
        const fs::path below = relative / name;
        struct stat st {};
        if (::fstatat(lookups.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            add_failure(s, below, errno);
        } else if (S_ISLNK(st.st_mode)) {
            ++s.listing.symbolic_links;
        } else if (S_ISDIR(st.st_mode)) {
            if (s.rules.leave_out && s.rules.leave_out->dev == st.st_dev &&
                s.rules.leave_out->ino == st.st_ino) {
                continue;
            }
            const int child =
                ::openat(lookups.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                add_failure(s, below, errno);
            } else {
                walk_directory(s, child, below);
            }
        } else if (S_ISREG(st.st_mode)) {
            if (s.rules.leave_out_file && s.rules.leave_out_file(name)) continue;
            walked_file file;
            file.relative = below;
            file.path = (fs::path(s.root) / below).string();
            s.listing.files.push_back(std::move(file));
        }
        // FIFOs, sockets and devices are not photos: passed over.
    }
}

}  // namespace

void walk_tree(const std::string& root, int root_fd, const walk_rules& rules,
               walk_listing& listing) {
    walk_state s{root, rules, listing};
    if (root_fd < 0) return add_failure(s, {}, EBADF);
    // walk_directory closes the descriptor it is given, so it gets a duplicate and `root_fd` stays
    // open for the caller.
    const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return add_failure(s, {}, errno);
    walk_directory(s, fd, {});
}

// stat follows links, so a link yields its target's identity: the device and inode pair that
// walk_directory compares for `leave_out`.
std::optional<file_identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}

}  // namespace cli
