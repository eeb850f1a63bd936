// prepack under faults: files that change or are swapped while it reads
// them, signals, archives it may not replace, names the unpacker could not
// hold, paths longer than the system takes whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <cstdlib>

#include "archive_builder.h"
#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// An archive that stands where one is packed anew (a file that is not one
// is refused without --force).
const std::string kOldArchive =
    build_archive(std::vector<TestEntry>{stored("old", "the old archive")});

// The entries of the archive at `path`: path and content.
std::map<std::string, std::string> contents(const std::string& path) {
    std::map<std::string, std::string> out;
    const auto archive = quarnix::Archive::open(path);
    if (!archive)
        return {{"(not an archive)", ""}};
    archive->for_each_entry([&](const quarnix::Entry& e) {
        std::string& content = out[e.path];
        archive->read(e, [&](const unsigned char* p, size_t n) {
            content.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
        return true;
    });
    return out;
}

// Names beside the sources that look like prepack's temporary files.
bool temporary_left(const Sandbox& box) {
    for (const auto& e : fs::directory_iterator(box.root())) {
        if (e.path().filename().string().rfind(".quarnix-", 0) == 0)
            return true;
    }
    return false;
}

TEST(PrepackFaults, NamesTheUnpackerCannotHoldAreSkippedAndTheRestIsPacked) {
    if (Platform::is_windows())
        GTEST_SKIP() << "such names cannot exist on Windows";
    Sandbox box;
    box.put("src/d/a:b", "colon");
    box.put("src/a\\b", "backslash");
    box.put("src/ok", "kept");
    RunResult r = prepack(box, {"t.pre", "src"});
    EXPECT_EQ(r.status, 1);
    const std::string note = ": a name with \":\" or \"\\\" cannot be unpacked safely, skipped\n";
    const std::string err = r.err;
    EXPECT_NE(err.find("prepack: src/d/a:b" + note), std::string::npos) << err;
    EXPECT_NE(err.find("prepack: src/a\\b" + note), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(contents(box.path("t.pre")), (std::map<std::string, std::string>{{"ok", "kept"}}));
}

TEST(PrepackFaults, AFileRewrittenInPlaceWhileItIsPackedFailsTheRun) {
    if (Platform::is_windows())
        GTEST_SKIP() << "a second writer under wine";
    Sandbox box;
    box.put("src/big", std::string(32u << 20, 'a'));
    box.put("old.pre", kOldArchive);
    // Another process's writes, the same size, for as long as prepack runs.
    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        const int fd = open(box.path("src/big").c_str(), O_WRONLY);
        for (uint64_t n = 0; fd >= 0 && !stop.load(); ++n) {
            const char c = static_cast<char>('b' + n % 20);
            if (pwrite(fd, &c, 1, static_cast<off_t>((n * 4099) % (32u << 20))) != 1)
                break;
        }
        if (fd >= 0)
            close(fd);
    });
    RunResult r = prepack(box, {"-q", "-j", "4", "old.pre", "src"});
    stop = true;
    rewriter.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "prepack: src/big: changed while it was read\nprepack: old.pre: not written\n");
    EXPECT_EQ(read_file(box.path("old.pre")), kOldArchive);
    EXPECT_FALSE(temporary_left(box));
}

// Swapped for a FIFO (or a link) after it was added: refused at once, never
// waited on, and nothing is left.
TEST(PrepackFaults, AFileSwappedForAFifoAfterTheScanIsRefusedNotWaitedOn) {
    if (Platform::is_windows())
        GTEST_SKIP() << "no FIFOs on Windows";
    for (const char* swap : {"fifo", "link"}) {
        SCOPED_TRACE(swap);
        Sandbox box;
        box.put("src/f", "regular");
        quarnix::Status status;
        auto writer = quarnix::Writer::create(box.path("t.pre"), quarnix::WriteOptions(), &status);
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->add_file("f", box.path("src/f")), quarnix::Status::ok);
        fs::remove(box.path("src/f"));
        if (std::string(swap) == "fifo")
            ASSERT_EQ(mkfifo(box.path("src/f").c_str(), 0644), 0);
        else
            fs::create_symlink("/etc/hostname", box.path("src/f"));
        EXPECT_EQ(writer->finish(), quarnix::Status::changed);
        EXPECT_EQ(writer->failed_path(), box.path("src/f"));
        EXPECT_FALSE(fs::exists(box.path("t.pre")));
        EXPECT_FALSE(temporary_left(box));
    }
}

// Stopped by SIGINT, SIGTERM or SIGHUP while it writes, prepack removes its
// temporary file and ends by that signal.
TEST(PrepackFaults, ASignalRemovesTheTemporaryFile) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        Sandbox box;
        std::string text;
        for (uint64_t i = 0; text.size() < (24u << 20); ++i)
            text += "row " + std::to_string(i * 7919 % 100003) + " of a large file\n";
        box.put("src/big", text);
        ChildSetup setup;
        setup.dir = box.root();
        Child child({prepack_program(), "-9", "-j", "1", "t.pre", "src"}, setup);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!temporary_left(box) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(temporary_left(box)) << "prepack made no temporary file";
        // Sent again until it ends, as the sandbox does: a sanitizer's
        // runtime may hold a signal that reached one of its own threads.
        const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (child.running() && std::chrono::steady_clock::now() < last) {
            child.signal(sig);
            for (int i = 0; i < 50 && child.running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(child.wait(5), 128 + sig);
        EXPECT_FALSE(temporary_left(box));
        EXPECT_FALSE(fs::exists(box.path("t.pre")));
    }
}

// An archive that stands there already is replaced only where the one who
// runs prepack could write it, and keeps its permissions (and, for root,
// its owner).
TEST(PrepackFaults, AnArchiveTheCallerCouldNotWriteIsRefusedAndPermissionsAreKept) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX permissions";
    const bool root = geteuid() == 0;
    {
        // As root: another user, in a root they may write.
        const std::unique_ptr<Sandbox> made =
            root ? std::make_unique<Sandbox>(Sandbox::SharedWith{65534})
                 : std::make_unique<Sandbox>();
        Sandbox& box = *made;
        if (!box.shared_error().empty())
            GTEST_SKIP() << box.shared_error();
        box.put("src/f", "new");
        box.put("t.pre", kOldArchive);
        fs::permissions(box.path("t.pre"),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        RunLimits limits;
        if (root)
            limits.user = 65534;
        RunResult r = prepack(box, {"t.pre", "src"}, limits);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "prepack: t.pre: cannot create: Permission denied\n");
        EXPECT_EQ(read_file(box.path("t.pre")), kOldArchive);
        EXPECT_FALSE(temporary_left(box));
    }
    {
        Sandbox box;
        box.put("src/f", "new");
        box.put("t.pre", kOldArchive);
        ASSERT_EQ(chmod(box.path("t.pre").c_str(), 0640), 0);
        if (root) {
            ASSERT_EQ(chown(box.path("t.pre").c_str(), 65534, 65534), 0);
        }
        RunResult r = prepack(box, {"t.pre", "src"});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(box.path("t.pre").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 65534u);
        }
        EXPECT_EQ(contents(box.path("t.pre")), (std::map<std::string, std::string>{{"f", "new"}}));
    }
}

// Paths longer than the system takes whole (4,096 bytes) are packed, and
// unpack to the same tree.
TEST(PrepackFaults, PathsOfAnyLengthArePacked) {
    if (Platform::is_windows())
        GTEST_SKIP() << "Windows paths are shorter";
    Sandbox box;
    const std::string component(200, 'n');
    std::string rel = "src";
    for (int i = 0; i < 24; ++i)
        rel += "/" + component;
    // Made one directory below the other, as the system takes no such path.
    int fd = open(box.root().c_str(), O_RDONLY | O_DIRECTORY);
    mkdirat(fd, "src", 0755);
    int dir = openat(fd, "src", O_RDONLY | O_DIRECTORY);
    close(fd);
    for (int i = 0; i < 24; ++i) {
        mkdirat(dir, component.c_str(), 0755);
        const int next = openat(dir, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(dir);
        dir = next;
    }
    const int file = openat(dir, "leaf.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, "far down", 8), 8);
    close(file);
    close(dir);
    ASSERT_GT(rel.size(), 4096u);
    RunResult r = prepack(box, {"t.pre", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string archive_path = rel.substr(4);
    std::replace(archive_path.begin(), archive_path.end(), '/', '\\');
    archive_path += "\\leaf.txt";
    EXPECT_EQ(contents(box.path("t.pre")),
              (std::map<std::string, std::string>{{archive_path, "far down"}}));
}

}  // namespace

namespace {

// "-" is standard output; an ARCHIVE that exists and is no regular file (a
// FIFO, what /dev/stdout names) is written straight through, never renamed
// over; a directory, or a directory that does not exist, is refused before
// anything is read, with the system's reason.
TEST(PrepackFaults, ArchivesThatAreStreamsOrCannotBeMade) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX streams";
    Sandbox box;
    box.put("src/a", "hello");
    ASSERT_EQ(prepack(box, {"-q", "file.pre", "src"}).status, 0);
    const std::string archive = read_file(box.path("file.pre"));
    RunResult r = prepack(box, {"-q", "-", "src"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, archive);
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
    std::string from_fifo;
    std::thread reader([&] { from_fifo = read_file(box.path("fifo")); });
    r = prepack(box, {"-q", "fifo", "src"});
    reader.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(from_fifo, archive);
    EXPECT_TRUE(fs::is_fifo(box.path("fifo"))) << "never renamed over";
    box.make_dir("adir");
    r = prepack(box, {"adir", "src"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "prepack: adir: cannot create: Is a directory\n");
    r = prepack(box, {"no/such/a.pre", "src"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "prepack: no/such/a.pre: cannot create: No such file or directory\n");
    EXPECT_FALSE(temporary_left(box));
}

}  // namespace
