// Where a strip writes: outputs that could block, and in-place strips that
// must never hand a file to another owner, write a file the caller may not
// write, leave a temporary file behind or be redirected by a swapped path.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/whole.h"
#include "io/replace.h"
#include "io/rw.h"
#include "photometa.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace pm = photometa;
using test::bytes;

constexpr uid_t nobody = 65534;

bytes image_bytes(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + 5) % 251);
    return b;
}

// A photo with a device name and a GPS position, and `image` bytes of scan.
bytes photo(std::size_t image = 2000) {
    test::tiff t;
    t.ascii(pm::tag_make, "Maker").ascii(pm::tag_model, "Model 1");
    const int g = t.pointer(pm::tag_gps_ifd);
    t.ascii(1, "N", g).rationals(2, {{48, 1}, {8, 1}, {0, 1}}, g);
    t.ascii(3, "E", g).rationals(4, {{11, 1}, {34, 1}, {0, 1}}, g);
    return test::concat({test::soi, test::exif_segment(test::build(t)), test::scan_and_image(),
                         image_bytes(image), test::eoi});
}

bytes stripped(const bytes& in, int level) {
    bytes out;
    pm::output_sink sink = pm::memory_sink(out);
    EXPECT_EQ(pm::jpeg_strip(pm::view_of(in), sink, level), 0);
    return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Runs `call` in a child process under another user and group; its result,
// or -2 when the child could not take the ids.
int run_as(uid_t uid, gid_t gid, const std::function<int()>& call) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(0);
        }
        ::_exit(call() + 2);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -3;
    return WEXITSTATUS(status) - 2;
}

// A directory inside the test's own that any user may write.
std::string shared_dir(const test::temp_dir& dir) {
    fs::permissions(dir.path,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path shared = dir.path / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    return shared.string();
}

// ---- outputs that could block -------------------------------------------------------

TEST(StripOutput, FifoWithoutAReaderFailsAtOnce) {
    test::temp_dir dir;
    const std::string in = dir.file("in.jpg", photo());
    const std::string fifo = dir.path_of("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const int level : {0, 1, 2}) {
        auto call = std::async(std::launch::async,
                               [&] { return exif_strip(in.c_str(), fifo.c_str(), level); });
        if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int unblock = ::open(fifo.c_str(), O_RDONLY);  // lets the open return
            call.wait();
            ::close(unblock);
            FAIL() << "the open of a FIFO without a reader blocked";
        }
        EXPECT_EQ(call.get(), -1) << level;
    }
}

TEST(StripOutput, FifoWithAReaderGetsTheWholeCopy) {
    test::temp_dir dir;
    const bytes original = photo(300000);  // more than a pipe holds: the writes must block
    const std::string in = dir.file("in.jpg", original);
    const std::string fifo = dir.path_of("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        const pm::unique_fd reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)};
        ASSERT_GE(reader.fd, 0);
        std::atomic<bool> done{false};
        int result = 99;
        std::thread writer([&] {
            result = exif_strip(in.c_str(), fifo.c_str(), level);
            done = true;
        });
        bytes got;
        std::uint8_t buffer[8192];
        for (;;) {
            const bool finished = done;
            const ssize_t r = ::read(reader.fd, buffer, sizeof buffer);
            if (r > 0) {
                got.insert(got.end(), buffer, buffer + r);
            } else if (finished && (r == 0 || errno == EAGAIN)) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        writer.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got, stripped(original, level));
    }
}

// ---- in place: who may, and who owns the result ---------------------------------------

TEST(StripInPlaceFile, RootKeepsTheOwnerGroupAndReadOnlyMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    test::temp_dir dir;
    const bytes original = photo();
    const std::string path = dir.file("x.jpg", original);
    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    ASSERT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_EQ(test::read_bytes(path), stripped(original, 1));
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nobody);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"x.jpg"});
}

struct unprivileged_case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    int expected;  // what the strip as the unprivileged user returns
};

// The caller is the unprivileged user: it may replace only a file it may
// write, and only where the copy can keep the original's owner and group.
TEST(StripInPlaceFile, UnprivilegedCallerNeverTakesOverAFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the strip as another user";
    const unprivileged_case cases[] = {
        {"own_file", nobody, nobody, 0644, 0},
        {"own_read_only_file", nobody, nobody, 0444, -1},
        {"root_owned_file_all_may_write", 0, 0, 0666, -1},
        {"own_file_in_a_foreign_group", nobody, 0, 0664, -1},
    };
    const bytes original = photo();
    for (const unprivileged_case& c : cases) {
        test::temp_dir dir;
        const std::string shared = shared_dir(dir);
        const std::string path = shared + "/x.jpg";
        // The same name, and another spelling of the same file.
        for (const std::string& out : {path, shared + "/./x.jpg"}) {
            SCOPED_TRACE(std::string(c.name) + " to " + out);
            test::write_bytes(path, original);
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            const int result =
                run_as(nobody, nobody, [&] { return exif_strip(path.c_str(), out.c_str(), 1); });
            ASSERT_NE(result, -2) << "could not become the unprivileged user";
            EXPECT_EQ(result, c.expected);
            EXPECT_EQ(test::read_bytes(path), c.expected == 0 ? stripped(original, 1) : original);
            const struct stat st = stat_of(path);
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_EQ(st.st_gid, c.group);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(names_in(shared), std::vector<std::string>{"x.jpg"});
        }
    }
}

// The name stripped gets the copy; another hard link keeps the original.
TEST(StripInPlaceFile, OtherHardLinksKeepTheOriginal) {
    test::temp_dir dir;
    const bytes original = photo();
    const std::string path = dir.file("x.jpg", original);
    const std::string other = dir.path_of("y.jpg");
    fs::create_hard_link(path, other);
    ASSERT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_EQ(test::read_bytes(path), stripped(original, 1));
    EXPECT_EQ(test::read_bytes(other), original);
    EXPECT_EQ(stat_of(path).st_nlink, 1u);
    EXPECT_EQ(stat_of(other).st_nlink, 1u);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"x.jpg", "y.jpg"}));
}

// The original's access control list and other extended attributes reach
// the copy: without the list, the copy could be readable by those it kept out.
TEST(StripInPlaceFile, KeepsTheAccessListAndExtendedAttributes) {
    test::temp_dir dir;
    const std::string path = dir.file("x.jpg", photo());
    ::chmod(path.c_str(), 0640);
    // user::rw- group::r-- group:65534:--- mask::r-- other::---
    const std::uint32_t acl[] = {2,          1 | 6u << 16,    0xFFFFFFFF, 4 | 4u << 16,
                                 0xFFFFFFFF, 8 | 0u << 16,    65534,      0x10 | 4u << 16,
                                 0xFFFFFFFF, 0x20 | 0u << 16, 0xFFFFFFFF};
    const std::string note = "kept";
    if (::setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0 ||
        ::setxattr(path.c_str(), "user.note", note.data(), note.size(), 0) != 0) {
        GTEST_SKIP() << "the test directory's filesystem takes no access lists: "
                     << std::strerror(errno);
    }
    const auto attribute = [&](const char* name) {
        std::vector<char> value(256);
        const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
        value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return value;
    };
    const std::vector<char> acl_before = attribute("system.posix_acl_access");
    ASSERT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), 0);
    EXPECT_EQ(test::read_bytes(path), stripped(photo(), 1));
    EXPECT_EQ(attribute("system.posix_acl_access"), acl_before);
    EXPECT_EQ(attribute("user.note"), std::vector<char>(note.begin(), note.end()));
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
}

// An access list in the kernel's xattr form, from (tag, permissions, id) entries.
std::vector<char> access_list(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::vector<char> list{2, 0, 0, 0};
    for (const auto& [tag, perms, id] : entries) {
        const std::uint32_t words[2] = {tag | perms << 16, id};
        const char* p = reinterpret_cast<const char*>(words);
        list.insert(list.end(), p, p + sizeof words);
    }
    return list;
}

constexpr std::uint32_t no_id = 0xFFFFFFFF;
constexpr std::uint32_t acl_owner = 1, acl_user = 2, acl_group = 4, acl_named_group = 8,
                        acl_mask = 0x10, acl_others = 0x20;

std::vector<char> attribute(const std::string& path, const char* name) {
    std::vector<char> value(256);
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    value.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return value;
}

struct inherited_list_case {
    const char* name;
    std::vector<char> own_list;  // none when empty
    bool other_user_reads;       // whether the unprivileged user may read the result
};

// The copy is made in the file's directory, whose default list the copy
// inherits. The result grants what the original granted: no list where it
// had none (so the directory's grant to another user does not reach the
// photo), and the original's own list, exactly, where it had one.
TEST(StripInPlaceFile, CopyTakesTheOriginalsListNotTheDirectorysDefault) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the result as another user";
    const inherited_list_case cases[] = {
        {"no_list_of_its_own", {}, false},
        {"own_list_keeping_the_user_out",
         access_list({{acl_owner, 6, no_id},
                      {acl_user, 0, nobody},
                      {acl_group, 4, no_id},
                      {acl_named_group, 4, 0},
                      {acl_mask, 4, no_id},
                      {acl_others, 0, no_id}}),
         false},
        {"own_list_letting_the_user_read",
         access_list({{acl_owner, 6, no_id},
                      {acl_user, 4, nobody},
                      {acl_group, 4, no_id},
                      {acl_mask, 4, no_id},
                      {acl_others, 0, no_id}}),
         true},
    };
    // user::rwx user:65534:rw- group::r-x mask::rwx other::---
    const std::vector<char> directory_default = access_list({{acl_owner, 7, no_id},
                                                             {acl_user, 6, nobody},
                                                             {acl_group, 5, no_id},
                                                             {acl_mask, 7, no_id},
                                                             {acl_others, 0, no_id}});
    const bytes original = photo();
    for (const inherited_list_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir dir;
        const std::string shared = shared_dir(dir);
        if (::setxattr(shared.c_str(), "system.posix_acl_default", directory_default.data(),
                       directory_default.size(), 0) != 0) {
            GTEST_SKIP() << "the test directory's filesystem takes no access lists: "
                         << std::strerror(errno);
        }
        const std::string path = shared + "/x.jpg";
        test::write_bytes(path, original);
        // The file made here inherited the default too: give it its own state.
        ::removexattr(path.c_str(), "system.posix_acl_access");
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        if (!c.own_list.empty()) {
            ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", c.own_list.data(),
                                 c.own_list.size(), 0),
                      0);
        }
        const std::vector<char> list_before = attribute(path, "system.posix_acl_access");
        const mode_t mode_before = stat_of(path).st_mode & 07777;

        ASSERT_EQ(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS), 0);
        EXPECT_EQ(test::read_bytes(path), stripped(original, 1));
        EXPECT_EQ(attribute(path, "system.posix_acl_access"), list_before);
        EXPECT_EQ(stat_of(path).st_mode & 07777, mode_before);
        const int reads = run_as(nobody, nobody, [&] {
            const pm::unique_fd fd{::open(path.c_str(), O_RDONLY)};
            return fd.fd >= 0 ? 1 : 0;
        });
        ASSERT_NE(reads, -2) << "could not become the unprivileged user";
        EXPECT_EQ(reads, c.other_user_reads ? 1 : 0);
        EXPECT_EQ(names_in(shared), std::vector<std::string>{"x.jpg"});
    }
}

// ---- in place: crashes and races ------------------------------------------------------

// A strip killed at any moment leaves the original or the whole copy, and
// no partial file.
TEST(StripInPlaceFile, KilledStripLeavesNoPartialFile) {
    test::temp_dir dir;
    const bytes original = photo(4 << 20);
    const bytes copy = stripped(original, EXIF_STRIP_GPS);
    const std::string path = dir.file("x.jpg", original);
    const auto strip_in_child = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(exif_strip(path.c_str(), path.c_str(), EXIF_STRIP_GPS) + 1);
        return pid;
    };

    // Kills fall anywhere in twice the time the slowest of three whole strips takes.
    std::chrono::steady_clock::duration slowest{};
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = strip_in_child();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 1 << 8);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(slowest * 2);
    std::mt19937 random(12345);
    std::uniform_int_distribution<std::int64_t> moment(0, span.count());

    int replaced = 0;
    int named_but_not_renamed = 0;
    for (int round = 0; round < 100; ++round) {
        test::write_bytes(path, original);
        const pid_t pid = strip_in_child();
        ASSERT_GE(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const bytes now = test::read_bytes(path);
        ASSERT_TRUE(now == original || now == copy) << "round " << round;
        replaced += now == copy ? 1 : 0;
        // Linux cannot link a file over an existing name, so the finished copy is
        // named just before the rename; a kill between the two (some microseconds)
        // leaves that complete copy, and only then.
        std::vector<std::string> names = names_in(dir.path);
        if (names.size() == 2 && names[0].rfind(".photometa-", 0) == 0) {
            ASSERT_EQ(now, original) << "round " << round;
            ASSERT_EQ(test::read_bytes(dir.path / names[0]), copy) << "round " << round;
            fs::remove(dir.path / names[0]);
            names.erase(names.begin());
            ++named_but_not_renamed;
        }
        ASSERT_EQ(names, std::vector<std::string>{"x.jpg"}) << "round " << round;
    }
    // Both outcomes were seen, so the kills fell inside the strip.
    EXPECT_GT(replaced, 0);
    EXPECT_LT(replaced, 100);
}

// While the strip runs, the name is swapped between the photo and a symbolic
// link to a file that is no input: that file must never be written.
TEST(StripInPlaceFile, SwappedPathNeverRedirectsTheStrip) {
    test::temp_dir dir;
    const bytes original = photo(200000);
    const bytes victim_text = test::from_text("not a photo, never to be written\n");
    const std::string victim = dir.file("victim.txt", victim_text);
    const std::string path = dir.file("x.jpg", original);
    const std::string file_side = dir.path_of("x.jpg.file");
    const std::string link_side = dir.path_of("x.jpg.link");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) {
            test::write_bytes(file_side, original);
            ::rename(file_side.c_str(), path.c_str());
            ::symlink("victim.txt", link_side.c_str());
            ::rename(link_side.c_str(), path.c_str());
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int calls = 0;
    int succeeded = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (const int level : {0, 1, 2}) {
            const int result = exif_strip(path.c_str(), path.c_str(), level);
            ASSERT_TRUE(result == 0 || result == -1);
            succeeded += result == 0 ? 1 : 0;
            ++calls;
        }
        ASSERT_EQ(test::read_bytes(victim), victim_text);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(test::read_bytes(victim), victim_text);
    EXPECT_TRUE(S_ISREG(stat_of(victim).st_mode));
    for (const std::string& name : names_in(dir.path)) {
        EXPECT_EQ(name.rfind(".photometa", 0), std::string::npos) << name;
    }
    RecordProperty("calls", calls);
    RecordProperty("succeeded", succeeded);
}

}  // namespace

// ---- the one "unnamed copy, then put in place" writer ----------------------------

namespace {

// What stands at the target before the copy is put there.
enum class standing { nothing, regular, fifo, directory, symlink };

// Puts a copy holding "new" under "target" in a fresh directory; the result
// and what the directory holds afterwards.
struct placed {
    int result;
    std::vector<std::string> names;
    bool target_is_copy;
};

placed place_once(standing before, pm::placement how, bool unnamed) {
    const test::temp_dir dir;
    const std::string target = dir.path_of("target");
    switch (before) {
        case standing::nothing: break;
        case standing::regular: (void)dir.file("target", {'o', 'l', 'd'}); break;
        case standing::fifo: ::mkfifo(target.c_str(), 0600); break;
        case standing::directory: fs::create_directory(target); break;
        case standing::symlink: fs::create_symlink(dir.file("other", {'o'}), target); break;
    }
    placed p{-100, {}, false};
    {
        pm::pending_copy copy;
        copy.dir.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_EQ(pm::open_pending_copy(copy, 0600, unnamed), 0);
        EXPECT_TRUE(pm::write_all(copy.file.fd, reinterpret_cast<const std::uint8_t*>("new"), 3));
        struct stat source {};
        ::fstat(copy.file.fd, &source);  // a replace_source that finds another file refuses
        p.result = pm::place_copy(copy, "target", how, &source);
    }  // a copy not placed takes its temporary name with it
    for (const auto& e : fs::directory_iterator(dir.path)) p.names.push_back(e.path().filename());
    std::sort(p.names.begin(), p.names.end());
    p.target_is_copy = fs::is_regular_file(fs::symlink_status(target)) &&
                       test::read_bytes(target) == bytes{'n', 'e', 'w'};
    return p;
}

TEST(PlaceCopy, EachPlacementReplacesOnlyWhatItMay) {
    using pl = pm::placement;
    struct place_case {
        standing before;
        pl how;
        int result;
        bool target_is_copy;
    };
    const place_case cases[] = {
        {standing::nothing, pl::no_clobber, 0, true},
        {standing::regular, pl::no_clobber, EEXIST, false},
        {standing::symlink, pl::no_clobber, EEXIST, false},
        {standing::nothing, pl::replace_regular, 0, true},
        {standing::regular, pl::replace_regular, 0, true},
        {standing::fifo, pl::replace_regular, pm::place_target_changed, false},
        {standing::directory, pl::replace_regular, pm::place_target_changed, false},
        {standing::symlink, pl::replace_regular, pm::place_target_changed, false},
        {standing::regular, pl::replace_source, pm::place_target_changed, false},
        {standing::nothing, pl::replace_source, pm::place_target_changed, false},
    };
    for (const bool unnamed : {true, false}) {
        for (const auto& c : cases) {
            const placed p = place_once(c.before, c.how, unnamed);
            const std::string at =
                "case " + std::to_string(&c - cases) + (unnamed ? " unnamed" : " named");
            EXPECT_EQ(p.result, c.result) << at;
            EXPECT_EQ(p.target_is_copy, c.target_is_copy) << at;
            // Placed or not, no temporary name is left behind.
            for (const std::string& name : p.names)
                EXPECT_NE(name.rfind(".photometa-", 0), 0u) << at;
        }
    }
}

}  // namespace
