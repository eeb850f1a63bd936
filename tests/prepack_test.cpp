// prepack, seen from outside: the archives it writes, read back field by field
// and unpacked by quarnix, and every way it refuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <random>

#include "archive_builder.h"
#include "codec/lzss_block.h"
#include "programs.h"
#include "quarnix/version.h"
#include "reference_lzss.h"
#include "sandbox.h"

using namespace quarnix;

namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

// Joins four bytes, lowest first: 78 56 34 12 gives 0x12345678. The cast to unsigned char comes
// before the widening, or a byte from 0x80 up would sign-extend where char is signed and set the
// higher bits. Nothing checks the range, so the caller makes sure that at + 3 lies within s.
uint32_t le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Bit by bit, as the polynomial defines it.
uint32_t slow_crc32(const std::string& data) {
    // Starts from all ones and is inverted at the end, so empty data gives 0, the value
    // read_archive expects for an empty file.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1) is a mask: all ones when the low bit is set, 0 when it is not. The
        // polynomial is thus applied only for a 1 bit shifted out, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// One decoded entry as read_archive returns it. The path keeps the archive's "\" separators but
// not the closing NUL, so tests that look up files on disk must turn them into "/" first.
struct ReadEntry {
    std::string path;
    std::string content;
    bool compressed;
    std::string stream;  // as the archive holds it, when compressed
};

// Reads an archive as the format defines it and checks every field that a
// writer controls; gives back the entries decoded.
std::vector<ReadEntry> read_archive(const std::string& image) {
    std::vector<ReadEntry> entries;
    // The checks here are EXPECT, as gtest's ASSERT macros cannot be used in a function that
    // returns a value. A short image therefore needs its own return, since le32 would read past
    // its end.
    EXPECT_GE(image.size(), 12u);
    if (image.size() < 12)
        return entries;
    EXPECT_EQ(le32(image, 0), image.size()) << "end_offset is the archive's length";
    EXPECT_EQ(le32(image, 4), 0u);
    const uint32_t count = le32(image, 8);
    size_t at = 12;
    // The walk goes by the image's length rather than by count, so a wrong count is found by the
    // comparison after the loop instead of cutting the walk short.
    while (at < image.size()) {
        EXPECT_EQ(at % 4, 0u);
        // An entry is a 16-byte header (unpacked size, packed size, name length, CRC), the name,
        // the data and the padding. Only the start of an entry is aligned; the data follows the
        // name directly.
        const uint32_t us = le32(image, at), cs = le32(image, at + 4);
        const uint32_t name_length = le32(image, at + 8), crc = le32(image, at + 12);
        ReadEntry e;
        e.path = image.substr(at + 16, name_length);
        EXPECT_EQ(e.path.back(), '\0');
        // The name length counts the NUL: "a\b.txt" has 7 characters, so its length field is 8 and
        // the first NUL must stand at index 7.
        EXPECT_EQ(e.path.find('\0'), name_length - 1) << "no bytes after the NUL";
        e.path.pop_back();
        at += 16 + name_length;
        // A packed size of 0 marks a stored entry. An empty file has 0 in both size fields and so
        // takes the stored branch, which reads no bytes.
        e.compressed = cs != 0;
        if (e.compressed) {
            EXPECT_LT(cs, us) << e.path << ": compressed although not smaller";
            std::string out(us, '\0');
            // Decoded with the reference decoder rather than the library's own, so an error shared
            // by the library's encoder and decoder would still show. The buffer has exactly the
            // size the header promises, and the count returned must fill it.
            uint32_t n = reference_unlzss(reinterpret_cast<unsigned char*>(&out[0]), us,
                                          reinterpret_cast<const unsigned char*>(&image[at]), cs);
            EXPECT_EQ(n, us) << e.path;
            e.content = out;
            e.stream = image.substr(at, cs);
            at += cs;
        } else {
            e.content = image.substr(at, us);
            at += us;
        }
        // The CRC covers the unpacked content, so for a compressed entry this also checks what the
        // decoder gave back.
        EXPECT_EQ(crc, slow_crc32(e.content)) << e.path;
        // The last entry is padded too: at() throws if the image ends before the next multiple of
        // 4. For example, a lone empty file named "empty" ends at 12 + 16 + 6 = 34 and needs two
        // zero bytes to reach 36.
        for (; at % 4; ++at)
            EXPECT_EQ(image.at(at), '\0') << "pad bytes are 0";
        entries.push_back(e);
    }
    // substr cuts silently at the end of the image, while the offset moves on by the full size
    // from the header. Data that is cut short thus leaves the offset past the end, and this check
    // fails.
    EXPECT_EQ(at, image.size());
    EXPECT_EQ(count, entries.size());
    return entries;
}

// The files and directories below `dir`, leaving out symbolic links, which
// prepack does not follow.
Tree tree_of(const std::string& dir) {
    // Maps each relative path to its content. A directory gets a "/" at the end and empty content,
    // so the directory "x/" and an empty file "x" stay different keys and two trees can be
    // compared with ==.
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = e.path().lexically_relative(dir).generic_string();
        // Has to come before the directory test, because is_directory() follows a link and would
        // list a link to a directory as a directory.
        if (e.is_symlink())
            continue;
        if (e.is_directory())
            t[rel + "/"] = "";
        else
            t[rel] = read_file(e.path().string());
    }
    return t;
}

// Checks the archive field by field first and unpacks it afterwards, so a failure tells whether
// the layout or the round trip is at fault.
TEST(Prepack, ASmallTreeIsLaidOutAsTheFormatSaysAndUnpacksWhole) {
    Sandbox box;
    box.put("src/hello.txt", "hello, hello, hello, hello, hello");
    box.put("src/empty", "");
    box.put("src/with space/and.dots.v1.txt", "x");
    box.put("src/a/b/c/deep.bin", std::string(5000, '\x07'));
    box.put("src/a/b.txt", "ab");
    box.make_dir("src/empty-dir");
    RunResult r = prepack(box, {"t.pre", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    std::vector<ReadEntry> entries = read_archive(read_file(box.path("t.pre")));
    std::vector<std::string> paths;
    for (const ReadEntry& e : entries)
        paths.push_back(e.path);
    // Entries are expected in the order of their paths: "a\b.txt" comes before "a\b\c\deep.bin"
    // because "." (0x2E) is less than "\" (0x5C).
    EXPECT_EQ(paths, (std::vector<std::string>{"a\\b.txt", "a\\b\\c\\deep.bin", "empty",
                                               "hello.txt", "with space\\and.dots.v1.txt"}));
    // The 5,000 equal bytes shrink and are compressed; the two bytes of "ab" cannot get smaller
    // and are stored.
    EXPECT_TRUE(entries[1].compressed);
    EXPECT_FALSE(entries[0].compressed);

    box.make_dir("out");
    r = box.run({"-o", "out", box.arg("t.pre")});
    EXPECT_EQ(r.status, 0);
    Tree expected = tree_of(box.path("src"));
    expected.erase("empty-dir/");  // the format holds files only
    EXPECT_EQ(tree_of(box.path("out")), expected);
}

TEST(Prepack, RealTreesRoundTripAtEveryLevel) {
    // A real tree whose names stay apart where case does not count.
    std::string dir;
    for (const char* candidate :
         {"/usr/include/linux", "/usr/include/x86_64-linux-gnu", "/usr/include/c++"}) {
        if (!fs::is_directory(candidate))
            continue;
        // Holds every path in lower case. An insert that finds its path there already means two
        // names differ in case alone, as Foo.h and foo.h do; where case does not count, one would
        // overwrite the other when unpacked.
        std::set<std::string> folded;
        bool apart = true;
        for (const auto& e : fs::recursive_directory_iterator(candidate)) {
            // wine sees through links, which prepack skips elsewhere.
            apart = !(e.is_symlink() && Platform::is_windows()) && apart;
            std::string name = e.path().string();
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            apart = folded.insert(name).second && apart;
        }
        // Where names are case-sensitive, the first candidate that exists is taken whatever the
        // scan found. Elsewhere a tree with clashing names is passed over for the next one.
        if (apart || !Platform::case_insensitive_names()) {
            dir = candidate;
            break;
        }
    }
    if (dir.empty())
        GTEST_SKIP() << "no real tree found";
    Sandbox box;
    for (const std::string level : {"--store", "-1", "-5", "--level=6", "-9"}) {
        SCOPED_TRACE(level);
        RunResult r = prepack(box, {level, "t.pre", native_arg(dir)});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<ReadEntry> entries = read_archive(read_file(box.path("t.pre")));
        size_t on_disk = 0;
        // is_regular_file() follows links, so links are taken out explicitly; prepack skips them,
        // and counting them would make the number too high.
        for (const auto& e : fs::recursive_directory_iterator(dir))
            on_disk += e.is_regular_file() && !e.is_symlink();
        EXPECT_EQ(entries.size(), on_disk);
        // Without this, files unpacked at the previous level would stay and could hide one that
        // the present level's archive lacks.
        fs::remove_all(box.path("out"));
        box.make_dir("out");
        r = box.run({"-o", "out", box.arg("t.pre")});
        EXPECT_EQ(r.status, 0);
        // The archive holds files only, so this equality also needs a source tree in which every
        // directory has a regular file somewhere below it. EXPECT_TRUE keeps a failure from
        // printing both trees.
        EXPECT_TRUE(tree_of(box.path("out")) == tree_of(dir));
    }
}

// Exit status 2 stands for a command line that cannot be used; the other tests here expect 1 for a
// run that started and failed.
TEST(Prepack, OptionsInTheUsualManner) {
    Sandbox box;
    box.put("src/f.txt", "some text some text some text");
    RunResult r = prepack(box, {"--help"});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(r.out.rfind("Usage: prepack [OPTION]... ARCHIVE DIR\n", 0), 0u);
    r = prepack(box, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("prepack ") + QUARNIX_VERSION + "\n");
    r = prepack(box, {"--verbose", "--level", "9", "t.pre", "src"});
    EXPECT_EQ(r.status, 0);
    // The input is three times "some text" (9 bytes) with two spaces between, 29 bytes in all. The
    // packed size is left open here, while with --store it must be 29 again.
    EXPECT_EQ(r.err.rfind("f.txt: 29 -> ", 0), 0u);
    EXPECT_EQ(r.err.find("stored"), std::string::npos);
    r = prepack(box, {"-v", "--store", "t.pre", "src"});
    EXPECT_EQ(r.err, "f.txt: 29 -> 29 bytes (stored)\n");

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--level", "0", "t.pre", "src"},
                                               {"--level"},
                                               {"-x", "t.pre", "src"},
                                               {"t.pre"},
                                               {"t.pre", "src", "more"}}) {
        r = prepack(box, bad);
        EXPECT_EQ(r.status, 2) << bad[0];
        EXPECT_NE(r.err.find("Try 'prepack --help'"), std::string::npos) << bad[0];
    }
}

// Every spelling that getopt_long accepts gives the archive of its spelled-out
// form, and the error texts keep their form.
TEST(Prepack, OptionSpellingsGiveTheSameArchiveAsTheirCanonicalForm) {
    // The sources are repetitive text, which compresses, so that a spelling that is read as
    // another level has a chance to show in the archive's bytes.
    Sandbox box;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "a line of text, number " + std::to_string(i % 17) + "\n";
    box.put("src/a.txt", text);
    box.put("src/b/c.txt", text.substr(100) + "tail");
    using Args = std::vector<std::string>;
    struct Case {
        Args spelled, canonical;
    };
    const Case cases[] = {
        {{"-9v", "t.pre", "src"}, {"--level", "9", "--verbose", "t.pre", "src"}},
        {{"-j4", "t.pre", "src"}, {"--jobs", "4", "t.pre", "src"}},
        {{"--jobs=4", "t.pre", "src"}, {"-j", "4", "t.pre", "src"}},
        {{"--level=2", "t.pre", "src"}, {"-2", "t.pre", "src"}},
        {{"--lev", "3", "t.pre", "src"}, {"--level", "3", "t.pre", "src"}},
        {{"--sto", "t.pre", "src"}, {"--store", "t.pre", "src"}},
        {{"-0q", "t.pre", "src"}, {"--store", "--quiet", "t.pre", "src"}},
        {{"t.pre", "src", "-1"}, {"-1", "t.pre", "src"}},
        {{"t.pre", "-q", "src", "--level", "7"}, {"--level", "7", "--quiet", "t.pre", "src"}},
    };
    // Both forms write to t.pre, so the canonical archive must be read into memory before the
    // second run replaces it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelled[0] + " " + c.spelled[1]);
        RunResult r = prepack(box, c.canonical);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected = read_file(box.path("t.pre"));
        r = prepack(box, c.spelled);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(box.path("t.pre")) == expected);
    }
    // "--" ends the options: an archive whose name begins with "-".
    RunResult r = prepack(box, {"--", "-odd.pre", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    // t.pre still holds the archive of the last case, made at level 7, while -odd.pre is made at
    // the default level. The comparison thus also needs both levels to give the same bytes for
    // these sources; keep that in mind when reordering the cases.
    EXPECT_TRUE(read_file(box.path("-odd.pre")) == read_file(box.path("t.pre")));

    const std::string try_help = "Try 'prepack --help' for more information.\n";
    // An abbreviation is accepted only if it fits a single option: "--lev" works above, but
    // "--ver" fits both --verbose and --version and is refused. In "-9x" the 9 is valid, so the
    // message names x alone.
    const std::pair<Args, std::string> errors[] = {
        {{"-x", "t.pre", "src"}, "prepack: unknown option -x\n"},
        {{"-9x", "t.pre", "src"}, "prepack: unknown option -x\n"},
        {{"--bogus", "t.pre", "src"}, "prepack: unknown option --bogus\n"},
        {{"--ver", "t.pre", "src"}, "prepack: unknown option --ver\n"},
        {{"t.pre", "src", "--level"}, "prepack: --level needs a number from 1 to 9\n"},
        {{"--level=0", "t.pre", "src"}, "prepack: --level takes a number from 1 to 9, not 0\n"},
        {{"-j0", "t.pre", "src"}, "prepack: --jobs takes a number from 1 to 256\n"},
        {{"t.pre", "src", "-j"}, "prepack: --jobs takes a number from 1 to 256\n"},
        {{"t.pre"}, "prepack: needs an ARCHIVE and a DIR\n"},
        {{"t.pre", "src", "more"}, "prepack: too many operands: more\n"},
    };
    for (const auto& [args, message] : errors) {
        SCOPED_TRACE(args[0]);
        r = prepack(box, args);
        EXPECT_EQ(r.status, 2);
        // Compares the whole of standard error, so neither a second message nor a progress note
        // may appear beside the error and the hint.
        EXPECT_EQ(r.err, message + try_help);
    }
}

// The note about a skipped link, which SymbolicLinksAreSkippedAndTheArchiveItselfIsNotPacked
// expects without -q, has to vanish, while the error and status 1 for a missing directory stay.
TEST(Prepack, QuietSilencesTheNotesButNotTheErrors) {
    if (Platform::is_windows())
        GTEST_SKIP() << "wine sees through Unix links";
    Sandbox box;
    box.put("src/real.txt", "real");
    fs::create_symlink("real.txt", box.path("src/link.txt"));
    RunResult r = prepack(box, {"-q", "t.pre", "src"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    r = prepack(box, {"--quiet", "t.pre", "missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "prepack: missing: no such directory\n");
}

// Runs prepack with standard error on a pseudo-terminal and gives back what
// the terminal showed.
std::string on_a_terminal(const Sandbox& box, const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "(no pseudo-terminal)";
    std::vector<std::string> argv_s = {prepack_program()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    ChildSetup setup;
    setup.dir = box.root();
    setup.err = slave;
    Child child(argv_s, setup);
    // The child must hold the last open slave end. Otherwise its exit would not hang up the
    // terminal, and the loop below would run until its deadline instead of ending with the
    // program.
    close(slave);
    // The terminal is read until the program ends, and at most 60 s.
    std::string shown;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // poll waits 100 ms at most, so the deadline is looked at again even when the program prints
    // nothing.
    for (struct pollfd p = {master, POLLIN, 0}; std::chrono::steady_clock::now() < deadline;) {
        if (poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        // Once the last slave end is closed, read on the master fails on Linux rather than
        // returning 0, so an error here is the normal end of the output.
        if (n <= 0)
            break;
        shown.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    child.wait(1);
    return shown;
}

TEST(Prepack, AProgressLineOnATerminalOnly) {
    if (Platform::is_windows())
        GTEST_SKIP() << "a Unix pseudo-terminal is no Windows console";
    Sandbox box;
    // The sizes run from 1,000 to 1,029 bytes, 30,435 in all, which is why the progress line below
    // shows 0.0 MB both for what is done and for the total.
    for (int i = 0; i < 30; ++i)
        box.put("src/f" + std::to_string(i), std::string(1000 + i, 'x'));
    // The terminal turns "\n" into "\r\n".
    const std::string shown = on_a_terminal(box, {"t.pre", "src"});
    // The line begins with "\r", which takes the cursor back to the first column so that each
    // update overwrites the one before.
    EXPECT_EQ(shown.rfind("\rprepack: ", 0), 0u) << shown;
    EXPECT_NE(shown.find("30/30 files, 0.0/0.0 MB, 100%"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n") << "the line is finished";
    // An error finishes the line before it is printed.
    box.put("src/big", "");
    fs::resize_file(box.path("src/big"), 0xFFFFFFFFull - 20);
    const std::string failed = on_a_terminal(box, {"t2.pre", "src"});
    EXPECT_NE(failed.find("\r\nprepack: src/big: the archive would pass 4 GiB - 1 bytes\r\n"),
              std::string::npos)
        << failed;
    // Has to go before the next runs, which would otherwise be refused for its size as well.
    fs::remove(box.path("src/big"));
    // Not with --verbose, whose lines say more, nor with --quiet.
    EXPECT_EQ(on_a_terminal(box, {"-v", "t.pre", "src"}).find("\rprepack: "), std::string::npos);
    EXPECT_EQ(on_a_terminal(box, {"-q", "t.pre", "src"}), "");
    // Without a terminal, nothing of it.
    RunResult r = prepack(box, {"t.pre", "src"});
    EXPECT_EQ(r.err, "");
}

TEST(Prepack, RefusalsLeaveNoArchiveAndKeepAnOldOne) {
    struct Case {
        const char* what;
        std::function<void(Sandbox&)> setup;
        std::string err;
        std::vector<std::string> options = {};
    };
    // Sizes no archive could hold are refused before anything is read.
    auto sparse = [](Sandbox& b, const std::string& name, uint64_t size) {
        // resize_file extends the empty file without writing data, so on a file system with sparse
        // files these gigabytes take up almost no disk space.
        b.put(name, "");
        fs::resize_file(b.path(name), size);
    };
    // The archive's length must fit the 32-bit end_offset. In the third case the headers take 12 +
    // 16 bytes and the name "big" with its NUL 4 more; these 32 bytes exceed the 20 left free, so
    // the total passes the limit by 12.
    const Case cases[] = {
        {"a missing directory", [](Sandbox&) {}, "prepack: src: no such directory\n"},
        {"a file for the directory", [](Sandbox& b) { b.put("src", "file"); },
         "prepack: src: not a directory\n"},
        {"more than the format can hold",
         [&](Sandbox& b) { sparse(b, "src/big", 0xFFFFFFFFull - 20); },
         "prepack: src/big: the archive would pass 4 GiB - 1 bytes\n"},
        {"a file of 4 GiB", [&](Sandbox& b) { sparse(b, "src/huge", 0x100000000ull); },
         "prepack: src/huge: the archive would pass 4 GiB - 1 bytes\n"},
        {"stored files that together pass the limit",
         [&](Sandbox& b) {
             // Each file would fit alone, but 3 GiB and 2 GiB together do not, and the error names
             // the second, at which the limit is passed. --store makes the full sizes count, as
             // zeros would compress to far less.
             sparse(b, "src/a", 3ull << 30);
             sparse(b, "src/b", 2ull << 30);
         },
         "prepack: src/b: the archive would pass 4 GiB - 1 bytes\n",
         {"--store"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        c.setup(box);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"fresh.pre", "src"});
        RunResult r = prepack(box, args);
        EXPECT_EQ(r.status, 1);
        std::string err = c.err;
        if (Platform::is_windows())
            std::replace(err.begin(), err.end(), '/', '\\');  // the path as Windows writes it
        // Compares the first line only, since a line about the archive not being written may
        // follow. If there is no newline at all, npos + 1 wraps to 0, the substring is empty and
        // the check fails.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), err);
        const std::string old_archive =
            build_archive(std::vector<TestEntry>{stored("old", "the old archive")});
        box.put("old.pre", old_archive);
        args.back() = "src";
        // The archive's name is the last operand but one, after any options. The same refusal is
        // now run against an archive that exists already.
        args[args.size() - 2] = "old.pre";
        r = prepack(box, args);
        EXPECT_EQ(r.status, 1);
        // No archive, no temporary file; the old one as it was.
        std::vector<std::string> names = box.names();
        // Just old.pre and, unless the case is the missing directory, src may be there. A
        // fresh.pre from the first run or a temporary file left by either run would raise the
        // count.
        EXPECT_EQ(names.size(), fs::exists(box.path("src")) ? 2u : 1u);
        EXPECT_EQ(names[0], "old.pre");
        EXPECT_EQ(read_file(box.path("old.pre")), old_archive);
    }
}

TEST(Prepack, AnUnreadableFileFailsTheRun) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    Sandbox box;
    box.put("src/secret", "x");
    fs::permissions(box.path("src/secret"), fs::perms::none);
    RunResult r = prepack(box, {"t.pre", "src"});
    EXPECT_EQ(r.status, 1);
    // Two lines are expected: first the file that caused the failure, then the archive that was
    // not written because of it.
    EXPECT_EQ(r.err, "prepack: src/secret: cannot be read\nprepack: t.pre: not written\n");
    EXPECT_FALSE(fs::exists(box.path("t.pre")));
}

TEST(Prepack, SymbolicLinksAreSkippedAndTheArchiveItselfIsNotPacked) {
    if (Platform::is_windows())
        GTEST_SKIP() << "wine sees through Unix links";
    Sandbox box;
    box.put("src/real.txt", "real");
    fs::create_symlink("real.txt", box.path("src/link.txt"));
    // If this link were followed, the whole of /usr would end up in the archive; the check for a
    // single entry below rules that out.
    fs::create_directory_symlink("/usr", box.path("src/usr"));
    // The output lies inside the directory being packed and exists before the run. It has to be a
    // real archive, since prepack refuses to replace any other file without --force.
    box.put("src/self.pre", build_archive(std::vector<TestEntry>{stored("stale", "stale")}));
    RunResult r = prepack(box, {"src/self.pre", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("prepack: src/link.txt: symbolic link skipped\n"), std::string::npos);
    EXPECT_NE(r.err.find("prepack: src/usr: symbolic link skipped\n"), std::string::npos);
    EXPECT_NE(r.err.find("prepack: src/self.pre: the archive itself, skipped\n"),
              std::string::npos);
    std::vector<ReadEntry> entries = read_archive(read_file(box.path("src/self.pre")));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "real.txt");
}

// The C++ standard fixes the sequence mt19937 gives for a seed, so a given size and seed yield the
// same bytes on every run and platform.
std::string random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Compresses the whole data in a single call, as the yardstick for prepack's block-wise streams.
// The buffer starts at the bound for this size and is then cut to the length the encoder returns.
std::string lzss_stream(const std::string& data, int level) {
    std::string stream(lzss_compress_bound(data.size()), '\0');
    stream.resize(lzss_compress(reinterpret_cast<unsigned char*>(&stream[0]), stream.size(),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                level));
    return stream;
}

// Files cut into blocks at 1 MiB, with matches across every cut, give one
// archive for any number of jobs, and each stream is the one the encoder
// makes of the whole file at once.
TEST(Prepack, TheArchiveIsTheSameForAnyNumberOfJobs) {
    Sandbox box;
    std::string text;
    for (int i = 0; text.size() < (5u << 19) + 123; ++i)
        text += "line " + std::to_string(i * 7919 % 100003) + " of some text, and more\n";
    const std::string noise = random_bytes(4096, 1);
    std::string period;
    // Repeats 4,096 random bytes, so nearly all the redundancy lies at a distance of 4,096. Right
    // after a cut, a match has to reach back into the block before. The extra 17 bytes leave a
    // very short fourth block.
    while (period.size() < 3 * kLzssBlock + 17)
        period += noise;
    period.resize(3 * kLzssBlock + 17);
    std::string runs;
    std::mt19937 rng(2);
    // Runs of 1 to 300 equal characters, NUL among them. The two rng() calls may be evaluated in
    // either order, so the bytes can differ between compilers; the checks compare with this same
    // string and do not depend on them.
    while (runs.size() < 2 * kLzssBlock + 4096)
        runs += std::string(1 + rng() % 300, "a \n\0z"[rng() % 5]);
    const std::map<std::string, std::string> files = {
        {"empty", ""},
        {"one", "x"},
        {"size-4095", text.substr(0, 4095)},
        {"size-4096", text.substr(0, 4096)},
        {"size-4097", text.substr(0, 4097)},
        {"blocks/text", text},
        {"blocks/period-4096", period},
        {"blocks/runs", runs},
        {"blocks/random", random_bytes(2 * kLzssBlock + 1, 3)},
        {"small-random", random_bytes(5000, 4)},
    };
    for (const auto& [name, content] : files)
        box.put("src/" + name, content);

    std::string first;
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        RunResult r = prepack(box, {"-j", jobs, "t.pre", "src"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string image = read_file(box.path("t.pre"));
        // The first archive, made with one job, is checked entry by entry against the sources.
        // Those of 3 and 16 jobs then need only be equal to it byte for byte.
        if (first.empty()) {
            first = image;
            std::vector<ReadEntry> entries = read_archive(image);
            ASSERT_EQ(entries.size(), files.size());
            for (const ReadEntry& e : entries) {
                SCOPED_TRACE(e.path);
                std::string name = e.path;
                std::replace(name.begin(), name.end(), '\\', '/');
                const std::string& content = files.at(name);
                EXPECT_TRUE(e.content == content);
                const bool random = name.find("random") != std::string::npos;
                // Random bytes do not shrink and are stored, and so are the empty and the one-byte
                // file, which cannot become smaller. Everything else must be compressed.
                EXPECT_EQ(e.compressed, !random && content.size() > 1);
                if (e.compressed) {
                    // Uses the default level because the command line above gives none; the two
                    // must agree or the streams may differ.
                    EXPECT_TRUE(e.stream == lzss_stream(content, kLzssDefaultLevel));
                }
            }
        } else {
            EXPECT_TRUE(image == first);
        }
    }
}

// Memory follows the blocks in flight, not the files: a file larger than the
// address space the run may take packs, and unpacks again.
TEST(Prepack, AFileLargerThanItsAddressSpacePacks) {
    if (Platform::is_windows() || Platform::is_sanitized())
        GTEST_SKIP() << "no address-space limit";
    Sandbox box;
    box.put("src/zeros", "");
    // 200 MiB against a limit of 128 MiB on the address space: a prepack that mapped or loaded the
    // whole file would fail here.
    const uint64_t size = 200u << 20;
    fs::resize_file(box.path("src/zeros"), size);
    RunLimits limits;
    limits.address_space = 128u << 20;
    RunResult r = box.run_tool(prepack_program(), {"-j", "2", "t.pre", "src"}, limits);
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(box.path("src/zeros"));
    const std::string image = read_file(box.path("t.pre"));
    // 12 bytes of archive header and 16 of the first entry's header make 28, so both size fields
    // read below are present. With a single file, its unpacked size is at offset 12 and its packed
    // size at 16.
    ASSERT_GT(image.size(), 28u);
    EXPECT_EQ(le32(image, 12), size);
    EXPECT_LT(le32(image, 16), size / 8) << "compressed";
    box.make_dir("out");
    r = box.run({"-o", "out", box.arg("t.pre")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(fs::file_size(box.path("out/zeros")), size);
    const std::string unpacked = read_file(box.path("out/zeros"));
    // Finding no byte other than NUL, together with the size checked above, shows that the content
    // came back whole.
    EXPECT_EQ(unpacked.find_first_not_of('\0'), std::string::npos);
}

}  // namespace
