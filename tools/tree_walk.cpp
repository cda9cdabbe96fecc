// Directory walks that stay inside the named tree: every step is taken from
// the directory's own descriptor and never through a symbolic link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

// Turns command-line names into a flat list of inputs, then opens them one at a time for a
// callback. plan_inputs copies streams, keeps plain names as given and expands directories through
// walk_tree, which recurses by descriptor and records failures as entries in the listing instead
// of stopping. Walked files are later reopened relative to their root's descriptor, so the plan
// must outlive every use of its inputs. The helpers of a walk share one walk_state, which only
// refers to the caller's root, rules and listing.
struct walk_state {
    const std::string& root;
    const walk_rules& rules;
    walk_listing& listing;
};

// Takes ownership of `fd`; the names of its entries, sorted.
std::vector<std::string> entry_names(int fd, int& error) {
    std::vector<std::string> names;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        // Saved before close, which may change errno.
        error = errno;
        ::close(fd);
        return names;
    }
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared again after each entry because storing the name may have set it.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    // Zero here means the directory was read to its end; it is taken before closedir can overwrite
    // errno.
    error = errno;
    ::closedir(dir);
    // readdir promises no order, so sorting makes repeated walks list files alike.
    std::sort(names.begin(), names.end());
    return names;
}

void add_failure(walk_state& s, const fs::path& relative, int error) {
    walked_file failed;
    failed.relative = relative;
    // With root "photos" and relative "a/b.jpg" this gives "photos/a/b.jpg". An empty relative
    // means the root itself, and joining it would add a trailing slash.
    failed.path = relative.empty() ? s.root : (fs::path(s.root) / relative).string();
    failed.problem = plain_reason(error);
    s.listing.files.push_back(std::move(failed));
}

// Walks the directory open at `fd` (owned here), found at `relative`.
void walk_directory(walk_state& s, int fd, const fs::path& relative) {
    // A second descriptor for the entries' lookups; the first feeds readdir.
    const unique_fd lookups(::dup(fd));
    int error = lookups.fd < 0 ? errno : 0;
    // entry_names will not run to take over fd in this case, so it is closed here.
    if (error != 0) ::close(fd);
    const std::vector<std::string> names =
        error == 0 ? entry_names(fd, error) : std::vector<std::string>{};
    // A read that fails midway discards the names already found; the directory is listed as one
    // failure.
    if (error != 0) return add_failure(s, relative, error);

    for (const std::string& name : names) {
        const fs::path below = relative / name;
        struct stat st {};
        // Looks at the entry itself, so a link is seen as a link and not as its target.
        if (::fstatat(lookups.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            add_failure(s, below, errno);
        } else if (S_ISLNK(st.st_mode)) {
            s.listing.symbolic_links.push_back((fs::path(s.root) / below).string());
        } else if (S_ISDIR(st.st_mode)) {
            // Device and inode are compared, so the directory is recognised whatever path leads to
            // it, and its whole subtree is passed over. The root of the walk is not tested.
            if (s.rules.leave_out && s.rules.leave_out->dev == st.st_dev &&
                s.rules.leave_out->ino == st.st_ino) {
                continue;
            }
            // The entry may have been replaced since fstatat. O_NOFOLLOW and O_DIRECTORY make the
            // open fail if it is now a link or not a directory.
            const int child =
                ::openat(lookups.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                add_failure(s, below, errno);
            } else {
                // The child descriptor passes to the call. This level's reading descriptor is
                // already closed, so only lookups stays open here during the recursion.
                walk_directory(s, child, below);
            }
        } else if (S_ISREG(st.st_mode)) {
            // The rule is given the bare entry name, not its path below the root.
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
    // walk_directory closes the descriptor it is given, so it gets a duplicate and the caller's
    // root_fd stays open.
    const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return add_failure(s, {}, errno);
    walk_directory(s, fd, {});
}

// Inputs keep the order of the command line, with a directory's files standing in its place. A
// file named twice is planned twice.
input_plan plan_inputs(const std::vector<std::string>& files, bool recursive,
                       const walk_rules& rules) {
    input_plan plan;
    for (const std::string& file : files) {
        planned_input in;
        in.shown = file;
        in.relative = fs::path(file).filename();
        std::error_code error;
        // Streams are tested first and copied during planning; open_input later hands out the path
        // of the copy.
        if (names_a_stream(file)) {
            in.stream = true;
            in.copy = file == "-" ? copy_stream(STDIN_FILENO) : copy_named_stream(file.c_str());
            in.problem = in.copy.problem;
        } else if (!fs::is_directory(file, error)) {
            // Opened by name, as given.
        } else if (!recursive) {
            in.problem = "is a directory (-r walks it)";
        } else {
            plan.any_directory = true;
            // There is no O_NOFOLLOW here: a link named by the user is followed, unlike links
            // found inside the tree.
            const int root = ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) {
                in.problem = plain_reason(errno);
                plan.inputs.push_back(std::move(in));
                continue;
            }
            // The plan keeps the root open, because the inputs below store just its number for
            // reopening files after the walk.
            plan.roots.emplace_back(root);
            walk_listing listing;
            walk_tree(file, root, rules, listing);
            plan.symbolic_links.insert(plan.symbolic_links.end(), listing.symbolic_links.begin(),
                                       listing.symbolic_links.end());
            for (walked_file& walked : listing.files) {
                planned_input found;
                found.shown = std::move(walked.path);
                found.relative = std::move(walked.relative);
                found.root = root;
                found.walked = true;
                found.problem = std::move(walked.problem);
                plan.inputs.push_back(std::move(found));
            }
            continue;
        }
        plan.inputs.push_back(std::move(in));
    }
    return plan;
}

opened_input open_input(const planned_input& in) {
    opened_input opened;
    if (in.stream) {
        opened.path = in.copy.path;
    } else if (!in.walked) {
        opened.path = in.shown;
    } else {
        // O_NONBLOCK keeps the open from waiting for a writer should the name have become a FIFO
        // since the walk.
        opened.tree = open_in_tree(in.root, in.relative, O_RDONLY | O_NONBLOCK);
        opened.error = opened.tree.error;
        // This path stands for the open descriptor, so it is usable only while the opened_input
        // holding that descriptor lives.
        if (opened.error == 0) opened.path = descriptor_path(opened.tree.file.fd);
    }
    return opened;
}

// The callback receives the input, a path to read and a problem. An input with a planning problem
// is passed on unopened, with an empty path.
void for_each_opened(const input_plan& plan, skip_notes& skips,
                     const std::function<void(const planned_input&, const std::string&,
                                              const std::string&)>& answer) {
    for (const planned_input& in : plan.inputs) {
        if (!in.problem.empty()) {
            answer(in, {}, in.problem);
            continue;
        }
        const opened_input opened = open_input(in);
        // A walked file that has since turned into a link counts as skipped, not failed, like the
        // links met during the walk.
        if (opened.error == ELOOP) {
            skips.skip(in.shown, "symbolic link (never followed)", true);
        } else if (opened.error == EINVAL) {
            continue;  // no longer a regular file
        } else {
            answer(in, opened.path, opened.error == 0 ? std::string{} : plain_reason(opened.error));
        }
    }
}

void skip_notes::skip(std::string_view file, std::string_view reason, bool link) {
    // Counts the skip even when not verbose, because report prints the totals.
    ++(link ? symbolic_links : not_images);
    if (verbose)
        std::cerr << "photometa: " << display_name(file) << ": skipped: " << reason << '\n';
}

void skip_notes::links(const std::vector<std::string>& found) {
    for (const std::string& link : found) skip(link, "symbolic link (never followed)", true);
}

// With two files skipped as not images, one link, and "file" and "files" as the words, this prints
// "photometa: skipped 2 files, 1 symbolic link". Nothing is printed when both counts are zero.
void skip_notes::report(std::string_view one, std::string_view many) const {
    std::string text;
    if (not_images > 0) {
        text += std::to_string(not_images) + " " + std::string(not_images == 1 ? one : many);
    }
    if (symbolic_links > 0) {
        if (!text.empty()) text += ", ";
        text += std::to_string(symbolic_links) +
                (symbolic_links == 1 ? " symbolic link" : " symbolic links");
    }
    if (!text.empty()) std::cerr << "photometa: skipped " << text << '\n';
}

// stat follows links, so a link yields its target's identity. The device is part of it because
// inode numbers are unique only within one file system.
std::optional<file_identity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity{st.st_dev, st.st_ino};
}

}  // namespace cli
