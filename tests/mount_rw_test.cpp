// pre mount -o rw, end to end: changes made through the kernel in a mounted
// archive, committed when it is unmounted, and read back with the library.
//
// As in mount_test.cpp, a test that goes wrong ends its mount: the mount
// runs under an address-space limit, every wait is bounded, a watchdog ends
// the mount's process when the test runs too long, and the mount is always
// taken down and its process ended, by a reaper when the test program dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "mount_harness.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

namespace {

// The process's limit of open files set to `soft` while it lives, so that a
// process forked meanwhile starts with it.
class OpenFileLimit {
  public:
    // Lowers the soft limit and leaves the hard one, so that the destructor, or a child that
    // inherits the lowered value, may raise it again without privilege. The limit belongs to the
    // whole process: other threads are under it too while this object lives.
    explicit OpenFileLimit(rlim_t soft) {
        held_ = getrlimit(RLIMIT_NOFILE, &before_) == 0;
        struct rlimit now = before_;
        now.rlim_cur = soft;
        // Stays true when both calls succeeded. After a failed getrlimit, before_ is still all
        // zeros, and restoring that would leave the process unable to open anything.
        held_ = held_ && setrlimit(RLIMIT_NOFILE, &now) == 0;
    }
    ~OpenFileLimit() {
        if (held_)
            setrlimit(RLIMIT_NOFILE, &before_);
    }
    // A copy would restore the limit a second time, at a moment of its own.
    OpenFileLimit(const OpenFileLimit&) = delete;
    OpenFileLimit& operator=(const OpenFileLimit&) = delete;

  private:
    struct rlimit before_ = {};
    bool held_ = false;
};

// One entry of an archive as the library reads it: its path with "/",
// its content, the raw bytes of its header, path and data, and of its data.
struct Read {
    std::string content;
    std::string raw;
    std::string raw_data;
};

// The entries of the archive at `path` by path, in order; a path read twice
// shows as "PATH (again)".
std::vector<std::pair<std::string, Read>> read_archive(const std::string& path) {
    // A vector, not a map: it keeps the order of the entries in the archive and both entries of a
    // path that occurs twice, which the tests compare.
    std::vector<std::pair<std::string, Read>> entries;
    // The file is read whole beside the library's own reading, so that the raw bytes of an entry
    // can be cut out by the offsets the library reports.
    const std::string image = read_file(path);
    std::unique_ptr<quarnix::Archive> archive = quarnix::Archive::open(path);
    if (!archive) {
        ADD_FAILURE() << path << " cannot be opened";
        return entries;
    }
    const quarnix::Status walked = archive->for_each_entry([&](const quarnix::Entry& e) {
        Read r;
        // A compressed size of 0 marks an entry stored as it is, whose data then take `size`
        // bytes: "inner" has compressed size 0 and size 5, so 5 bytes are cut.
        const uint64_t stored = e.compressed_size ? e.compressed_size : e.size;
        // From the start of the entry's header to the end of its data. With the header at 12, the
        // data at 31 and 3 bytes of data, that is 31 + 3 - 12 = 22 bytes.
        r.raw = image.substr(e.offset, e.data_offset + stored - e.offset);
        r.raw_data = image.substr(e.data_offset, stored);
        // The content comes in pieces, which are appended in turn; returning true asks for the
        // next one.
        const quarnix::Status s = archive->read_checked(e, [&](const unsigned char* d, size_t n) {
            r.content.append(reinterpret_cast<const char*>(d), n);
            return true;
        });
        // EXPECT, since gtest's ASSERT macros return without a value and cannot stand in a
        // function that returns one. An entry that fails its check is reported and still listed,
        // with what was read of it.
        EXPECT_EQ(s, quarnix::Status::ok) << e.path;
        std::string name = e.path;
        // Archives here use both separators, and the tests look names up with "/". The raw bytes
        // were cut before this and keep the path as it is written in the archive.
        for (char& c : name) {
            if (c == '\\')
                c = '/';
        }
        entries.emplace_back(name, std::move(r));
        return true;
    });
    EXPECT_EQ(walked, quarnix::Status::ok) << path;
    return entries;
}

// Drops the order and keeps contents by name. The "(again)" is added here: read_archive gives both
// entries of a path the same name. A third one would take the place of the second, so a test can
// tell two apart, not more.
std::map<std::string, std::string> contents(const std::vector<std::pair<std::string, Read>>& in) {
    std::map<std::string, std::string> out;
    for (const auto& [name, r] : in)
        out[out.count(name) ? name + " (again)" : name] = r.content;
    return out;
}

// The first entry of that name, or null. The pointer leads into `in`, so the vector must stay
// alive and unchanged while it is used: callers keep it in a variable rather than pass a
// temporary.
const Read* find(const std::vector<std::pair<std::string, Read>>& in, const std::string& name) {
    for (const auto& [n, r] : in) {
        if (n == name)
            return &r;
    }
    return nullptr;
}

// A sandbox with the archive `t.pre` of `entries` and an empty `mnt`.
struct RwBox {
    explicit RwBox(const std::vector<TestEntry>& entries) {
        // The entries get true CRCs because read_archive reads them back with read_checked and
        // expects ok for each.
        box.put("t.pre", build_archive(with_true_crcs(entries)));
        box.make_dir("mnt");
        // Canonical, because is_mounted compares the text of this path with the mount points
        // listed in /proc, where links are resolved.
        mnt = fs::canonical(box.path("mnt")).string();
        root = fs::canonical(box.root()).string();
    }
    std::string archive() const { return box.path("t.pre"); }
    // The log lies outside the sandbox's root, so left() does not take it for a folder of changes.
    std::string log() const { return box.beside("mount.log"); }
    // A path through the mount, for the kernel to pass on; archive() is the file below it. Before
    // the mount is up, the same path leads into the plain empty directory.
    std::string at(const std::string& rel) const { return mnt + "/" + rel; }
    // The names in the root besides t.pre and mnt: the folders of changes.
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        for (const std::string& n : box.names()) {
            if (n != "t.pre" && n != "mnt")
                names.push_back(n);
        }
        return names;
    }
    // Starts the mount in `root`, so that the archive is named by the relative "t.pre" and
    // messages begin with "pre: t.pre:". It returns once the process is started, not once it is
    // mounted: call up() before touching at(). Declare the result after the RwBox, so that the
    // mount is taken down before the sandbox goes.
    std::unique_ptr<Mount> mount(const std::vector<std::string>& options) const {
        std::vector<std::string> args = options;
        args.push_back("t.pre");
        args.push_back(mnt);
        return std::make_unique<Mount>(args, mnt, log(), root);
    }
    Sandbox box;
    std::string mnt;
    std::string root;
};

// `flags` choose the kind of change: 0 writes over the start and leaves the rest, O_APPEND adds at
// the end, O_TRUNC empties the file first, O_CREAT makes it.
bool write_file(const std::string& path, const std::string& data, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | flags, 0644);
    if (fd < 0)
        return false;
    // One call must take everything; a short write counts as a failure.
    const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    // close comes first in the condition so that it runs even after a failed write. Its result
    // counts, since a FUSE file system can report an error at close.
    return close(fd) == 0 && ok;
}

// The file at `path` through the harness's bounded read; an error shown.
std::string read_path(const std::string& path) {
    int error = 0;
    // The "::" is needed: this function's own name hides the harness's global read_path from a
    // plain call.
    std::string got = ::read_path(path, &error);
    return error == 0 ? got : got + "(error " + std::to_string(error) + ")";
}

// One mount takes many kinds of change at once, each on entries of its own, so that the final tree
// tells which went wrong. The archive is read before and after: the tree is compared by content,
// and entries whose content did not change also by their bytes in the archive.
TEST(MountRw, EveryKindOfChangeReachesTheArchiveAndUntouchedEntriesKeepTheirBytes) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string keep = text_of(5000), deep = text_of(3000), moved = text_of(2000);
    const std::string cut = text_of(4000);
    // The paths mix "/" and "\\", one is there twice and one begins with "./": the mount shows all
    // of these under plain names, and a change made by the plain name must find the entry behind
    // it.
    RwBox b({compressed("keep.txt", keep), stored("dir\\inner.txt", "inner"),
             compressed("dir/deep/x.txt", deep), stored("edit.txt", "first line\n"),
             compressed("trunc.txt", cut), stored("over.txt", "old bytes"),
             stored("gone.txt", "bye"), compressed("moved.txt", moved),
             stored("old\\only.txt", "x"), stored("dup.txt", "first"), stored("s1", "one"),
             stored("s2", "two"), stored("victim", "v"), stored("winner", "w"),
             stored("dup.txt", "second"), stored("./dotted.txt", "dotted")});
    const auto before = read_archive(b.archive());
    const std::string image = read_file(b.archive());
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());

    EXPECT_TRUE(write_file(b.at("edit.txt"), "second\n", O_APPEND));
    EXPECT_EQ(truncate(b.at("trunc.txt").c_str(), 10), 0) << std::strerror(errno);
    EXPECT_TRUE(write_file(b.at("over.txt"), "new content", O_TRUNC));
    EXPECT_EQ(unlink(b.at("gone.txt").c_str()), 0);
    // Made before the two renames that move files into it.
    EXPECT_EQ(mkdir(b.at("sub").c_str(), 0755), 0);
    EXPECT_EQ(rename(b.at("moved.txt").c_str(), b.at("sub/renamed.txt").c_str()), 0);
    EXPECT_EQ(unlink(b.at("old/only.txt").c_str()), 0);
    // Works once the directory's one file is unlinked; rmdir refuses a directory that still holds
    // something.
    EXPECT_EQ(rmdir(b.at("old").c_str()), 0);
    // Both entries of this path move together. The mount shows the later one, "second", and the
    // shadowed "first" must not come back under the old name.
    EXPECT_EQ(rename(b.at("dup.txt").c_str(), b.at("dup2.txt").c_str()), 0);
    // Two names exchanged by way of a third: "one" goes s1, tmp, s2 and "two" goes s2, s1. A
    // commit that applied the renames to the archive one by one without regard to names in use
    // could lose one; "tmp" must not be left in the result.
    EXPECT_EQ(rename(b.at("s1").c_str(), b.at("tmp").c_str()), 0);
    EXPECT_EQ(rename(b.at("s2").c_str(), b.at("s1").c_str()), 0);
    EXPECT_EQ(rename(b.at("tmp").c_str(), b.at("s2").c_str()), 0);
    // A rename onto an existing file replaces it, so the entry with "v" must be gone and "w" stand
    // under its name.
    EXPECT_EQ(rename(b.at("winner").c_str(), b.at("victim").c_str()), 0);
    // Moves whatever lies below the directory, whether its entry was written "dir\\inner.txt" or
    // "dir/deep/x.txt".
    EXPECT_EQ(rename(b.at("dir").c_str(), b.at("dir2").c_str()), 0);
    EXPECT_EQ(rename(b.at("dotted.txt").c_str(), b.at("sub/dotted.txt").c_str()), 0);
    EXPECT_EQ(mkdir(b.at("new").c_str(), 0755), 0);
    EXPECT_TRUE(write_file(b.at("new/made.txt"), "made here", O_CREAT | O_EXCL));
    // What the mount shows before the commit is what it will hold.
    EXPECT_EQ(read_path(b.at("edit.txt")), "first line\nsecond\n");
    EXPECT_EQ(read_path(b.at("trunc.txt")), cut.substr(0, 10));
    EXPECT_EQ(read_path(b.at("s1")), "two");
    EXPECT_EQ(read_path(b.at("dir2/deep/x.txt")), deep);
    EXPECT_EQ(read_file(b.archive()), image);  // until the unmount

    // unmount returns once the process has ended, with its exit status, so the commit is over when
    // the archive is read below.
    EXPECT_EQ(m->unmount(), 0);
    // The mount's standard error goes to the log: empty means that it had nothing to warn of.
    EXPECT_EQ(read_file(b.log()), "");
    EXPECT_EQ(b.left(), std::vector<std::string>());

    const auto after = read_archive(b.archive());
    const std::map<std::string, std::string> expected = {
        {"keep.txt", keep},
        {"dir2/inner.txt", "inner"},
        {"dir2/deep/x.txt", deep},
        {"edit.txt", "first line\nsecond\n"},
        {"trunc.txt", cut.substr(0, 10)},
        {"over.txt", "new content"},
        {"sub/renamed.txt", moved},
        {"dup2.txt", "first"},  // shadowed, as before
        {"dup2.txt (again)", "second"},
        {"s1", "two"},
        {"s2", "one"},
        {"victim", "w"},
        {"sub/dotted.txt", "dotted"},
        {"new/made.txt", "made here"},
    };
    EXPECT_EQ(contents(after), expected);
    // The entry no change names keeps every byte; moved ones keep their data.
    ASSERT_TRUE(find(after, "keep.txt"));
    // `raw` covers header, path and data, so even a rewritten header field would show here.
    EXPECT_EQ(find(after, "keep.txt")->raw, find(before, "keep.txt")->raw);
    // Old name and new name. For these the path in the archive changed, so `raw` must differ and
    // the data alone are compared, as they are stored: a compressed entry has to keep its
    // compressed bytes.
    const std::pair<const char*, const char*> kMoved[] = {{"moved.txt", "sub/renamed.txt"},
                                                          {"dir/deep/x.txt", "dir2/deep/x.txt"},
                                                          {"dir/inner.txt", "dir2/inner.txt"},
                                                          {"s1", "s2"},
                                                          {"winner", "victim"}};
    for (const auto& [from, to] : kMoved) {
        ASSERT_TRUE(find(after, to)) << to;
        EXPECT_EQ(find(after, to)->raw_data, find(before, from)->raw_data) << from;
    }
}

TEST(MountRw, ASignalCommitsAsAnUnmountDoes) {
    SKIP_UNLESS_MOUNTABLE();
    // Each signal gets a fresh sandbox and mount, as the process ends with it.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        RwBox b({stored("a.txt", "a")});
        auto m = b.mount({"-o", "rw"});
        ASSERT_TRUE(m->up()) << read_file(b.log());
        EXPECT_TRUE(write_file(b.at("b.txt"), "b", O_CREAT));
        m->signal(sig);
        // 0 shows that the signal was handled: a process that SIGTERM simply ended would give 128
        // + 15 = 143.
        EXPECT_EQ(m->wait_end(), 0);
        EXPECT_EQ(read_file(b.log()), "");
        EXPECT_EQ(contents(read_archive(b.archive())),
                  (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}}));
        EXPECT_EQ(b.left(), std::vector<std::string>());
    }
}

TEST(MountRw, NothingChangedLeavesTheArchiveAsItWas) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a"), compressed("b.txt", text_of(3000))});
    const std::string image = read_file(b.archive());
    struct stat st_before;
    ASSERT_EQ(stat(b.archive().c_str(), &st_before), 0);
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    // Reading is not a change, and must not lead to a commit either.
    EXPECT_EQ(read_path(b.at("b.txt")), text_of(3000));
    EXPECT_EQ(m->unmount(), 0);
    struct stat st_after;
    ASSERT_EQ(stat(b.archive().c_str(), &st_after), 0);
    // Equal bytes would not tell a file left alone from one written anew and renamed into place;
    // the inode number does.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(read_file(b.archive()), image);
    EXPECT_EQ(b.left(), std::vector<std::string>());
}

TEST(MountRw, ACrashBeforeTheCommitLeavesTheArchiveAndTheNextMountTellsWhereTheChangesAre) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    const std::string image = read_file(b.archive());
    {
        auto m = b.mount({"-o", "rw"});
        ASSERT_TRUE(m->up()) << read_file(b.log());
        EXPECT_TRUE(write_file(b.at("b.txt"), "unsaved", O_CREAT));
        EXPECT_EQ(unlink(b.at("a.txt").c_str()), 0);
        // SIGKILL cannot be caught, so the process has no chance to commit or clean up.
        m->signal(SIGKILL);
        EXPECT_EQ(m->wait_end(), 128 + SIGKILL);
        // The kernel keeps the mount point after its process has died, and the mounts below need
        // the directory free.
        take_down_mount(b.mnt);
    }
    EXPECT_EQ(read_file(b.archive()), image);
    const std::vector<std::string> left = b.left();
    ASSERT_EQ(left.size(), 1u);
    // rfind with position 0 tests for a prefix. What follows it in the name is left open.
    EXPECT_EQ(left[0].rfind(".t.pre.pre-changes.", 0), 0u) << left[0];
    const std::string folder = b.root + "/" + left[0];
    // The folder is readable without the program: "changes" names what was done, and the bytes of
    // a written file lie in the numbered file it points to.
    EXPECT_EQ(read_file(folder + "/changes"), "made: b.txt (its bytes in 2)\nremoved: a.txt\n");
    EXPECT_EQ(read_file(folder + "/2"), "unsaved");
    // Read-only or writable, the next mount tells, and a writable one makes
    // its own folder beside the one left.
    for (const char* option : {"ro", "rw"}) {
        SCOPED_TRACE(option);
        auto m = b.mount({"-o", option});
        ASSERT_TRUE(m->up()) << read_file(b.log());
        // The unlink from before the crash was not applied: the new mount shows the archive as it
        // is and leaves the old changes alone.
        EXPECT_EQ(read_path(b.at("a.txt")), "a");
        EXPECT_EQ(m->unmount(), 0);
        EXPECT_EQ(read_file(b.log()), "pre: t.pre: unsaved changes were left in " + folder + "\n");
    }
    EXPECT_EQ(read_file(b.archive()), image);
    // The folder of the crash is still there and nothing else is: the writable mount, with nothing
    // to keep, removed its own.
    EXPECT_EQ(b.left(), left);
}

TEST(MountRw, ACommitThatFailsIsToldAndKeepsTheChanges) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    EXPECT_TRUE(write_file(b.at("b.txt"), "kept", O_CREAT));
    // The archive is replaced behind the mount's back by what is none.
    b.box.put("other", "short");
    // A rename puts another file under the archive's name while the mount still works from the one
    // it opened. It also takes "other" out of the root, so that left() finds just the folder of
    // changes.
    ASSERT_EQ(rename(b.box.path("other").c_str(), b.archive().c_str()), 0);
    EXPECT_EQ(m->unmount(), 2);
    const std::vector<std::string> left = b.left();
    ASSERT_EQ(left.size(), 1u);
    const std::string folder = b.root + "/" + left[0];
    EXPECT_EQ(read_file(b.log()),
              "pre: t.pre: changes not saved: another program replaced or changed the archive "
              "meanwhile; they are kept in " +
                  folder + "\n");
    // The file that took the archive's place is not overwritten.
    EXPECT_EQ(read_file(b.archive()), "short");
    // The name of the file that holds the bytes is not fixed here, so any file of the folder may
    // have them.
    bool held = false;
    for (const auto& e : fs::directory_iterator(folder))
        held = held || read_file(e.path().string()) == "kept";
    EXPECT_TRUE(held);
}

TEST(MountRw, WithoutRwEveryWriteIsRefused) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a"), stored("d/b.txt", "b")});
    const std::string image = read_file(b.archive());
    auto m = b.mount({});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    const std::string a = b.at("a.txt"), d = b.at("d");
    struct Case {
        const char* what;
        std::function<int()> call;
    };
    // Every call must fail with EROFS, even rmdir of a directory that is not empty: being
    // read-only is told before any other reason.
    const Case cases[] = {
        {"open for writing", [&] { return open(a.c_str(), O_WRONLY); }},
        {"create", [&] { return open(b.at("n").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"truncate", [&] { return truncate(a.c_str(), 0); }},
        {"mkdir", [&] { return mkdir(b.at("n").c_str(), 0755); }},
        {"unlink", [&] { return unlink(a.c_str()); }},
        {"rmdir", [&] { return rmdir(d.c_str()); }},
        {"rename", [&] { return rename(a.c_str(), b.at("n").c_str()); }},
    };
    for (const Case& c : cases) {
        // Cleared so that a value left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what;
    }
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.archive()), image);
    EXPECT_EQ(b.left(), std::vector<std::string>());
}

TEST(MountRw, RwIsRefusedWithSeveralArchivesAndBesideARunningWritableMount) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    b.box.put("p.pre", build_archive(with_true_crcs({stored("b.txt", "b")})));
    // run_tool waits for the program to end, which with -f it does at once only when the mount is
    // refused.
    RunResult several =
        b.box.run_tool(PRE_BIN, {"mount", "-f", "-o", "rw", "t.pre", "p.pre", b.mnt});
    EXPECT_EQ(several.err, "pre: -o rw: a mount of several archives is read-only\n");
    EXPECT_EQ(several.status, 2);
    EXPECT_FALSE(is_mounted(b.mnt));
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    b.box.make_dir("mnt2");
    // The second mount gets a directory of its own, so that the refusal comes from the archive and
    // not from a mount point in use.
    const std::string mnt2 = fs::canonical(b.box.path("mnt2")).string();
    RunResult second = b.box.run_tool(PRE_BIN, {"mount", "-f", "-o", "rw", "t.pre", mnt2});
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err.rfind("pre: t.pre: a writable mount of it is running", 0), 0u)
        << second.err;
    EXPECT_FALSE(is_mounted(mnt2));
    EXPECT_EQ(m->unmount(), 0);
}

// Each kind of change alone is a change to commit, with nothing else to
// carry it.
TEST(MountRw, EachKindOfChangeAloneIsCommitted) {
    SKIP_UNLESS_MOUNTABLE();
    using Tree = std::map<std::string, std::string>;
    // `change` works on the mounted box and tells whether its calls went as they should;
    // `expected` is the archive after the unmount and `err` the whole log.
    struct Case {
        const char* what;
        std::function<bool(const RwBox&)> change;
        Tree expected;
        std::string err;
    };
    const Tree kBefore = {{"a.txt", "a"}, {"d/b.txt", "b"}};
    const Case cases[] = {
        {"unlink",
         [](const RwBox& b) { return unlink(b.at("a.txt").c_str()) == 0; },
         {{"d/b.txt", "b"}},
         ""},
        {"rmdir",
         [](const RwBox& b) {
             // The file goes first, since rmdir needs an empty directory; && keeps the order.
             return unlink(b.at("d/b.txt").c_str()) == 0 && rmdir(b.at("d").c_str()) == 0;
         },
         {{"a.txt", "a"}},
         ""},
        {"rename",
         [](const RwBox& b) { return rename(b.at("d").c_str(), b.at("e").c_str()) == 0; },
         {{"a.txt", "a"}, {"e/b.txt", "b"}},
         ""},
        {"truncate",
         [](const RwBox& b) { return truncate(b.at("a.txt").c_str(), 0) == 0; },
         {{"a.txt", ""}, {"d/b.txt", "b"}},
         ""},
        {"write in place",
         [](const RwBox& b) { return write_file(b.at("a.txt"), "A", 0); },
         {{"a.txt", "A"}, {"d/b.txt", "b"}},
         ""},
        {"mknod",
         [](const RwBox& b) {
             // mknod makes a regular file, which an entry can hold. A fifo is refused with EPERM,
             // and && reads errno right after the call that set it.
             return mknod(b.at("m").c_str(), S_IFREG | 0644, 0) == 0 &&
                    mkfifo(b.at("fifo").c_str(), 0644) == -1 && errno == EPERM;
         },
         {{"a.txt", "a"}, {"d/b.txt", "b"}, {"m", ""}},
         ""},
        // The format holds files: an empty directory cannot be kept, and says so.
        {"mkdir", [](const RwBox& b) { return mkdir(b.at("d/e").c_str(), 0755) == 0; }, kBefore,
         "pre: t.pre: d/e/: an empty directory, left out (an archive holds files)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RwBox b({stored("a.txt", "a"), stored("d/b.txt", "b")});
        auto m = b.mount({"-o", "rw"});
        ASSERT_TRUE(m->up()) << read_file(b.log());
        EXPECT_TRUE(c.change(b)) << std::strerror(errno);
        // 0 for the left-out directory too: it earns a line in the log, not a failure.
        EXPECT_EQ(m->unmount(), 0);
        EXPECT_EQ(read_file(b.log()), c.err);
        EXPECT_EQ(contents(read_archive(b.archive())), c.expected);
        EXPECT_EQ(b.left(), std::vector<std::string>());
    }
}

// Names with ':' are shown and changed as extraction makes them here.
TEST(MountRw, NamesWithAColonAreShownAndChanged) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a:b", "a"), stored("d:1\\c", "c"), stored("k:ept", "k")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    EXPECT_TRUE(write_file(b.at("a:b"), "A", 0)) << std::strerror(errno);
    // Renames a directory that exists through the path of its one entry. The commit writes the new
    // path, and read_archive shows it with "/".
    EXPECT_EQ(rename(b.at("d:1").c_str(), b.at("d:2").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(write_file(b.at("n:ew"), "n", O_CREAT)) << std::strerror(errno);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.log()), "");
    const std::map<std::string, std::string> want = {
        {"a:b", "A"}, {"d:2/c", "c"}, {"k:ept", "k"}, {"n:ew", "n"}};
    EXPECT_EQ(contents(read_archive(b.archive())), want);
    EXPECT_EQ(b.left(), std::vector<std::string>());
}

// A file opened for writing with truncation starts empty, a write inside a
// file leaves its size, and a changed file keeps its place among the entries.
TEST(MountRw, ChangedFilesKeepTheirSizeAndTheirPlaceAndNoOldTail) {
    SKIP_UNLESS_MOUNTABLE();
    const std::string tail = text_of(3000);
    RwBox b({stored("first", "1"), compressed("emptied.txt", tail),
             stored("inside.txt", "0123456789"),
             stored("truncated.txt", "old bytes, longer than the new"), stored("last", "9")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    // No byte is written here, so the truncation at open is the whole change.
    EXPECT_TRUE(write_file(b.at("emptied.txt"), "", O_TRUNC));
    EXPECT_TRUE(write_file(b.at("truncated.txt"), "new", O_TRUNC));
    // Opened without O_TRUNC: "ab" at offset 3 replaces "34", so 0123456789 becomes 012ab56789 and
    // stays 10 bytes long.
    const int fd = open(b.at("inside.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, "ab", 2, 3), 2) << std::strerror(errno);
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(close(fd), 0);
    // Opened for writing and synced but not written: that must work and leave the content as it
    // was.
    const int untouched = open(b.at("first").c_str(), O_RDWR);
    ASSERT_GE(untouched, 0) << std::strerror(errno);
    EXPECT_EQ(fsync(untouched), 0) << std::strerror(errno);
    EXPECT_EQ(close(untouched), 0);
    const std::map<std::string, std::string> expected = {{"first", "1"},
                                                         {"emptied.txt", ""},
                                                         {"inside.txt", "012ab56789"},
                                                         {"truncated.txt", "new"},
                                                         {"last", "9"}};
    for (const auto& [name, content] : expected) {
        struct stat st;
        ASSERT_EQ(stat(b.at(name).c_str(), &st), 0) << name << ": " << std::strerror(errno);
        // The size is asked for apart from the content, because stat is answered by attributes and
        // not by reading: a stale size would show here.
        EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << name;
        EXPECT_TRUE(same_bytes(read_path(b.at(name)), content)) << name;
    }
    // A file no change touched shows the archive's time, as in a read-only mount.
    struct stat archive, kept;
    ASSERT_EQ(stat(b.archive().c_str(), &archive), 0);
    ASSERT_EQ(stat(b.at("last").c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mtime, archive.st_mtime);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.log()), "");
    const auto after = read_archive(b.archive());
    // Taken from the vector, since contents() sorts by name and would hide an entry that moved to
    // the end.
    std::vector<std::string> order;
    for (const auto& [name, r] : after)
        order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "emptied.txt", "inside.txt",
                                               "truncated.txt", "last"}));
    EXPECT_EQ(contents(after), expected);
}

// Every file written keeps its descriptor until the commit: a mount whose
// process may hold few files at first still holds them all.
TEST(MountRw, MoreFilesThanTheOpenFileLimitAreWritten) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    std::unique_ptr<Mount> m;
    {
        // The Mount constructor forks inside this block, so the mount's process starts with a soft
        // limit of 64 while the test gets its own limit back at the closing brace. The pointer is
        // declared outside so that the mount outlives the block.
        OpenFileLimit few(64);
        m = b.mount({"-o", "rw"});
    }
    ASSERT_TRUE(m->up()) << read_file(b.log());
    std::map<std::string, std::string> expected = {{"a.txt", "a"}};
    // 200 files against a limit of 64. The test closes each one after writing, so the descriptors
    // that add up are the mount's own.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "f" + std::to_string(i);
        ASSERT_TRUE(write_file(b.at(name), name, O_CREAT)) << name << ": " << std::strerror(errno);
        expected[name] = name;
    }
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.log()), "");
    EXPECT_EQ(contents(read_archive(b.archive())), expected);
}

// An entry holds at most 4 GiB - 1 bytes: a file grows no further.
TEST(MountRw, AFileGrowsToTheLargestEntryAndNoFurther) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    const std::string big = b.at("big");
    const int fd = open(big.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    errno = 0;
    // One byte at offset 4294967295 would make the file 4294967296 bytes long, one more than an
    // entry's 32-bit size can tell.
    EXPECT_EQ(pwrite(fd, "x", 1, off_t{0xFFFFFFFF}), -1);
    EXPECT_EQ(errno, EFBIG);
    errno = 0;
    EXPECT_EQ(ftruncate(fd, off_t{0x100000000}), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(ftruncate(fd, off_t{0xFFFFFFFF}), 0) << std::strerror(errno);
    // The last byte that fits: offset 4294967294 and one byte end at 4294967295, the size just
    // set.
    EXPECT_EQ(pwrite(fd, "x", 1, off_t{0xFFFFFFFE}), 1) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(unlink(big.c_str()), 0);  // not to pack 4 GiB
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(contents(read_archive(b.archive())),
              (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

// Changes come on the mount's threads at once: files written, read, renamed
// and removed by eight writers side by side all reach the archive.
TEST(MountRw, ChangesFromSeveralThreadsAtOnceAllReachTheArchive) {
    SKIP_UNLESS_MOUNTABLE();
    std::vector<TestEntry> entries;
    for (int t = 0; t < 8; ++t)
        entries.push_back(compressed("in" + std::to_string(t), text_of(70000 + t)));
    RwBox b(entries);
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    std::vector<std::thread> writers;
    // Counted here and checked after the join, so that the threads themselves make no gtest
    // assertions.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            const std::string n = std::to_string(t);
            // Every writer has names of its own, so the threads compete in the mount and not for a
            // file. Files with an odd number are removed again, which leaves 10 of each 20.
            for (int i = 0; i < 20; ++i) {
                const std::string name = b.at("w" + n + "-" + std::to_string(i));
                if (!write_file(name, text_of(1000 + i), O_CREAT) ||
                    read_path(name) != text_of(1000 + i) || (i % 2 && unlink(name.c_str()) != 0))
                    ++failures;
            }
            // The append comes before the rename: the changed bytes have to follow the file to its
            // new name.
            if (!write_file(b.at("in" + n), "!", O_APPEND) ||
                rename(b.at("in" + n).c_str(), b.at("out" + n).c_str()) != 0)
                ++failures;
        });
    }
    // The threads use `b` and `failures` by reference, and a std::thread destroyed unjoined ends
    // the program: put no ASSERT between their start and this loop.
    for (std::thread& w : writers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.log()), "");
    std::map<std::string, std::string> expected;
    for (int t = 0; t < 8; ++t) {
        const std::string n = std::to_string(t);
        expected["out" + n] = text_of(70000 + t) + "!";
        // The even numbers, which were not unlinked: 8 writers leave 80 files, and with the 8
        // renamed ones the archive holds 88 entries.
        for (int i = 0; i < 20; i += 2)
            expected["w" + n + "-" + std::to_string(i)] = text_of(1000 + i);
    }
    EXPECT_EQ(contents(read_archive(b.archive())), expected);
}

// Entries of paths that end in a separator stand for their directories:
// they move with a directory renamed and go with one removed.
TEST(MountRw, ADirectorysOwnEntryFollowsTheDirectory) {
    SKIP_UNLESS_MOUNTABLE();
    // "e/" has a file beside its own entry, "g\\" is removed, and "k/" is not touched: an empty
    // directory that has an entry already stays, unlike one newly made by mkdir.
    RwBox b({stored("e/", ""), stored("e/f", "f"), stored("g\\", ""), stored("k/", "")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    EXPECT_EQ(rename(b.at("e").c_str(), b.at("h").c_str()), 0);
    EXPECT_EQ(rmdir(b.at("g").c_str()), 0);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(read_file(b.log()), "");
    EXPECT_EQ(contents(read_archive(b.archive())),
              (std::map<std::string, std::string>{{"h/", ""}, {"h/f", "f"}, {"k/", ""}}));
}

// A directory listed while it is large, its names of many lengths, so that
// the kernel's buffers fill unevenly: every name once.
TEST(MountRw, ALargeDirectoryIsListedWhole) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    std::set<std::string> expected = {"a.txt"};
    for (int i = 0; i < 1500; ++i) {
        // The number makes the name unique. 37 and 200 share no factor, so the tails run through
        // every length from 0 to 199 in each 200 names; the longest name has 203 characters, below
        // the usual limit of 255.
        const std::string name = std::to_string(i) + std::string(i * 37 % 200, 'x');
        ASSERT_EQ(mknod(b.at(name).c_str(), S_IFREG | 0644, 0), 0) << std::strerror(errno);
        expected.insert(name);
    }
    std::set<std::string> listed;
    // Counted apart from the set, which would swallow a name listed twice.
    size_t seen = 0;
    for (const auto& e : fs::directory_iterator(b.mnt)) {
        listed.insert(e.path().filename().string());
        ++seen;
    }
    EXPECT_EQ(seen, expected.size());
    // EXPECT_TRUE on the comparison, so that a failure prints two counts and not 1,500 long names.
    EXPECT_TRUE(listed == expected) << listed.size() << " names listed of " << expected.size();
    EXPECT_EQ(m->unmount(), 0);
}

}  // namespace

namespace {

// A writable mount holds the archive's lock from its start to its commit: an
// edit meanwhile fails at once with --no-wait, or waits (and says so) and
// then works on what the mount saved.
TEST(MountRw, AnEditBesideAWritableMountWaitsForItsCommit) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    b.box.put("new.txt", "new");
    auto m = b.mount({"-o", "rw"});
    ASSERT_TRUE(m->up()) << read_file(b.log());
    EXPECT_TRUE(write_file(b.at("b.txt"), "from the mount", O_CREAT));
    RunResult r = b.box.run_tool(PRE_BIN, {"add", "--no-wait", "t.pre", "new.txt"});
    EXPECT_EQ(r.err,
              "pre: t.pre: another change of this archive is under way (--no-wait); not changed\n");
    EXPECT_EQ(r.status, 2);
    const std::string said = b.box.beside("add.err");
    ChildSetup setup;
    setup.dir = b.box.root();
    // Standard error goes to a file because it has to be read while the program still runs.
    setup.err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Child add({PRE_BIN, "add", "t.pre", "new.txt"}, setup);
    close(setup.err);
    const std::string waiting = "pre: t.pre: waiting for another change of this archive to end\n";
    // At most 2000 waits of 10 ms, about 20 s; it stops early when the program ends without the
    // message.
    for (int k = 0; k < 2000 && read_file(said) != waiting && add.running(); ++k)
        usleep(10000);  // until it says that it waits
    EXPECT_EQ(read_file(said), waiting);
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(add.wait(20), 0);
    // Still the one line: the wait is told once, and the edit had nothing more to say.
    EXPECT_EQ(read_file(said), waiting);
    // b.txt proves that the edit read the archive after the commit: worked out from the one it
    // first found, its result would have dropped the mount's file.
    EXPECT_EQ(contents(read_archive(b.archive())),
              (std::map<std::string, std::string>{
                  {"a.txt", "a"}, {"b.txt", "from the mount"}, {"new.txt", "new"}}));
}

// And a writable mount started while an edit holds the archive waits for it,
// then shows and keeps what the edit made.
TEST(MountRw, AWritableMountWaitsForAnEditUnderWay) {
    SKIP_UNLESS_MOUNTABLE();
    RwBox b({stored("a.txt", "a")});
    b.box.put("new.txt", "new");
    int feed[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);  // the mount started later must not hold it
    const std::string said = b.box.beside("add.err");
    ChildSetup setup;
    setup.dir = b.box.root();
    // The edit's standard input is a pipe that nothing is written to, so it stays paused until the
    // write end is closed below.
    setup.in = feed[0];
    setup.err = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    setup.env = {"QUARNIX_TEST_PAUSE_AT=opened"};
    Child add({PRE_BIN, "add", "t.pre", "new.txt"}, setup);
    close(setup.err);
    close(feed[0]);
    // The mount must not start before this message, or it could take the lock first and the test
    // would wait the wrong way round.
    for (int k = 0; k < 2000 && read_file(said).empty() && add.running(); ++k)
        usleep(10000);  // until it holds the lock
    EXPECT_EQ(read_file(said), "pre: paused at opened\n");
    // The constructor does not wait for the mount to be up, which it cannot be while the edit
    // holds the lock; up() comes after the edit is let go.
    auto m = b.mount({"-o", "rw"});
    const std::string waiting = "pre: t.pre: waiting for another change of this archive to end\n";
    for (int k = 0; k < 2000 && read_file(b.log()) != waiting && !is_mounted(b.mnt); ++k)
        usleep(10000);  // until it says that it waits
    EXPECT_EQ(read_file(b.log()), waiting);
    EXPECT_FALSE(is_mounted(b.mnt));
    // Closing the last write end gives the paused edit the end of its input, and it goes on.
    close(feed[1]);
    EXPECT_EQ(add.wait(20), 0);
    ASSERT_TRUE(m->up()) << read_file(b.log());
    // The mount read the archive after its wait: the entry just added is shown, and the commit
    // below keeps it.
    EXPECT_EQ(read_path(b.at("new.txt")), "new");
    EXPECT_TRUE(write_file(b.at("b.txt"), "from the mount", O_CREAT));
    EXPECT_EQ(m->unmount(), 0);
    EXPECT_EQ(contents(read_archive(b.archive())),
              (std::map<std::string, std::string>{
                  {"a.txt", "a"}, {"new.txt", "new"}, {"b.txt", "from the mount"}}));
}

}  // namespace
