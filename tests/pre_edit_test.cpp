// pre add, delete and rename, end to end: archives built here with stored and
// compressed entries and both separators, edited, then compared raw entry by
// entry, tested and extracted.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/format.h"
#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

namespace {

std::string text(size_t size, int seed = 0) {
    std::string t;
    for (int i = seed; t.size() < size; ++i)
        t += "line " + std::to_string(i % 61) + "\n";
    t.resize(size);
    return t;
}

// The CRC-32 is that of the unpacked bytes, so a compressed entry passes its plain text a second
// time here. The data must be the same as the entry was built from, or extraction and `pre test`
// report a mismatch.
TestEntry good(TestEntry e, const std::string& data) {
    e.crc = crc_of(data);
    return e;
}

// Stored and compressed entries, with either separator.
std::string fixture() {
    // Tests call this again to get the expected bytes of an untouched archive, so it must build
    // the same image at every call. A change here has to be made in kFixtureTree too, and in the
    // tests that spell out the four paths or count the entries.
    return build_archive(std::vector<TestEntry>{
        good(stored("a.txt", "alpha"), "alpha"),
        good(compressed("dir/b.txt", text(4000)), text(4000)),
        good(stored("dir\\sub\\c", "c"), "c"),
        good(compressed("z\\last.txt", text(2500, 9)), text(2500, 9)),
    });
}

// Each entry of the archive image: its path and its bytes from its header
// to the end of its data.
std::vector<std::pair<std::string, std::string>> raw_entries(const std::string& image) {
    // The paths stay as the archive stores them, with either separator, and in archive order.
    // Padding after an entry's data is not part of its bytes, so a move to another place in the
    // archive does not make two copies of an entry differ.
    std::vector<std::pair<std::string, std::string>> out;
    std::unique_ptr<quarnix::Archive> archive =
        quarnix::Archive::from_memory(image.data(), image.size());
    const quarnix::Status walked = archive->for_each_entry([&](const quarnix::Entry& e) {
        // A compressed size of 0 marks a stored entry, whose data is as long as its unpacked size.
        // For the stored a.txt the stretch is 16 bytes of header, 6 of path with its NUL and 5 of
        // data, 27 in all.
        const uint64_t end = e.data_offset + (e.compressed_size ? e.compressed_size : e.size);
        out.emplace_back(e.path, image.substr(e.offset, end - e.offset));
        return true;
    });
    // A walk that stops at damage fails the test here, and the entries met before it are still
    // returned.
    EXPECT_EQ(walked, quarnix::Status::ok);
    return out;
}

// The path must be spelt as it is stored: "dir/b.txt" does not find "dir\\b.txt". The first match
// counts when a path is held twice. A path not found gives "", and two misses compare equal, so
// callers check the list of paths as well.
std::string raw_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::string& path) {
    for (const auto& e : entries) {
        if (e.first == path)
            return e.second;
    }
    return "";
}

std::vector<std::string> paths_of(const std::vector<std::pair<std::string, std::string>>& e) {
    std::vector<std::string> out;
    for (const auto& p : e)
        out.push_back(p.first);
    return out;
}

// Reads four bytes, low byte first, so the image must reach at least to at + 4. In the archive's
// header the tests read its length at 0 and its number of entries at 8.
uint32_t field(const std::string& image, size_t at) {
    return quarnix::load_le32(reinterpret_cast<const unsigned char*>(image.data()) + at);
}

// The archive's header agrees with its entries, `pre test` passes, and it
// extracts to `want`.
void expect_sound(const Sandbox& box, const std::string& archive, const Tree& want) {
    const std::string image = read_file(box.path(archive));
    // The length in the header has to be that of the whole file, so bytes left behind after the
    // last entry fail here even though the archive may open and extract well.
    EXPECT_EQ(field(image, 0), image.size());
    EXPECT_EQ(field(image, 8), raw_entries(image).size());
    RunResult r = pre(box, {"test", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    // Counts over the whole run, not per sandbox, so a test that calls this twice on one sandbox
    // extracts into a new directory each time and never sees the files of the call before.
    static int n = 0;
    const std::string out = "out" + std::to_string(++n);
    fs::create_directory(box.path(out));
    r = pre(box, {"extract", "-q", "-C", out, archive});
    EXPECT_EQ(r.status, 0) << r.err;
    // Keys are relative paths with "/" on every platform, so `want` is written with "/" even for
    // entries stored with a backslash. Directories are passed over: an empty one that is missing
    // or left over does not show.
    Tree got;
    for (const auto& e : fs::recursive_directory_iterator(box.path(out))) {
        if (e.is_regular_file())
            got[fs::relative(e.path(), box.path(out)).generic_string()] = read_file(e.path());
    }
    EXPECT_EQ(got, want);
}

// What fixture() extracts to: a backslash in a stored path has become a directory, so dir\sub\c is
// found at dir/sub/c. Tests copy this tree and change the copy by what their edit should have
// done.
const Tree kFixtureTree = {{"a.txt", "alpha"},
                           {"dir/b.txt", text(4000)},
                           {"dir/sub/c", "c"},
                           {"z/last.txt", text(2500, 9)}};

// Looks for names that begin with the prefix the program gives its temporary files, in `dir`
// itself and not below it. Callers therefore pass the directory that holds the archive, as that is
// where a rewrite puts its file.
bool temporary_left(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(".quarnix-", 0) == 0)
            return true;
    }
    return false;
}

TEST(PreEdit, DeleteKeepsEveryOtherEntryRawAndInOrder) {
    Sandbox box;
    box.put("t.pre", fixture());
    const auto before = raw_entries(fixture());
    // Two of the paths are typed with the other separator than the one stored, and still match.
    // The one that matches nothing is reported and makes the status 1, but does not hold back the
    // other deletions.
    RunResult r = pre(box, {"delete", "t.pre", "dir\\b.txt", "nothing/*", "z/last.txt"});
    EXPECT_EQ(r.err, "pre: t.pre: nothing/*: not found in the archive\n");
    EXPECT_EQ(r.status, 1);
    const auto after = raw_entries(read_file(box.path("t.pre")));
    EXPECT_EQ(paths_of(after), (std::vector<std::string>{"a.txt", "dir\\sub\\c"}));
    EXPECT_EQ(raw_of(after, "a.txt"), raw_of(before, "a.txt"));
    EXPECT_EQ(raw_of(after, "dir\\sub\\c"), raw_of(before, "dir\\sub\\c"));
    expect_sound(box, "t.pre", {{"a.txt", "alpha"}, {"dir/sub/c", "c"}});

    // A pattern, as extract takes it, and a directory with all below it.
    box.put("u.pre", fixture());
    // "dir" takes dir/b.txt and dir\sub\c. "*.txt" takes a.txt and also z\last.txt, so its star
    // reaches across a separator. Nothing is left, which is no failure: the archive stays readable
    // with no entries.
    r = pre(box, {"delete", "u.pre", "dir", "*.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("u.pre")))), std::vector<std::string>{});
}

TEST(PreEdit, RenameChangesThePathAloneAndRefusesAnEntryThatStands) {
    Sandbox box;
    box.put("t.pre", fixture());
    const auto before = raw_entries(fixture());
    RunResult r = pre(box, {"rename", "t.pre", "dir/b.txt", "new/b.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto after = raw_entries(read_file(box.path("t.pre")));
    // The renamed entry keeps its second place and its new path is stored with a backslash,
    // although it was typed with "/". The entries not named keep the separators they had.
    EXPECT_EQ(paths_of(after),
              (std::vector<std::string>{"a.txt", "new\\b.txt", "dir\\sub\\c", "z\\last.txt"}));
    for (const char* kept : {"a.txt", "dir\\sub\\c", "z\\last.txt"})
        EXPECT_EQ(raw_of(after, kept), raw_of(before, kept)) << kept;
    // The header's path length and the path change; sizes, CRC and data do not.
    const std::string was = raw_of(before, "dir/b.txt"), is = raw_of(after, "new\\b.txt");
    // Bytes 0 to 7 are the two sizes and 12 to 15 the CRC; 8 to 11 are left out of the comparison.
    // Both paths have 9 characters, 10 bytes with the NUL, so the data begins at 16 + 10 = 26 in
    // either entry.
    EXPECT_EQ(is.substr(0, 8), was.substr(0, 8));
    EXPECT_EQ(is.substr(12, 4), was.substr(12, 4));
    EXPECT_EQ(is.substr(16 + 10), was.substr(16 + 10));
    Tree want = kFixtureTree;
    want.erase("dir/b.txt");
    want["new/b.txt"] = text(4000);
    expect_sound(box, "t.pre", want);

    const std::string image = read_file(box.path("t.pre"));
    // To the path it has, typed either way: the archive is not even rewritten.
    struct stat was_file, is_file;
    ASSERT_EQ(stat(box.path("t.pre").c_str(), &was_file), 0);
    r = pre(box, {"rename", "t.pre", "dir/sub/c", "dir\\sub/c"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(box.path("t.pre").c_str(), &is_file), 0);
    // A rewrite fills a temporary file beside the archive and gives it the archive's name, which
    // would bring a new inode. The same inode thus shows that no rewrite took place, which equal
    // bytes alone could not.
    EXPECT_EQ(is_file.st_ino, was_file.st_ino);
    EXPECT_EQ(read_file(box.path("t.pre")), image);
    // The leading "./" is dropped before the path is looked up, so this meets the stored
    // z\last.txt, while the message repeats the path as it was typed. A refusal over what the
    // archive holds ends with 1; a path that no archive can hold, as below, ends with 2.
    r = pre(box, {"rename", "t.pre", "a.txt", "./z/last.txt"});
    EXPECT_EQ(r.err, "pre: t.pre: ./z/last.txt: already in the archive (--force replaces it)\n");
    EXPECT_EQ(r.status, 1);
    r = pre(box, {"rename", "t.pre", "gone", "x"});
    EXPECT_EQ(r.err, "pre: t.pre: gone: not found in the archive\n");
    EXPECT_EQ(r.status, 1);
    r = pre(box, {"rename", "t.pre", "a.txt", "../x"});
    EXPECT_EQ(r.err, "pre: ../x: a path the archive cannot hold\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(box.path("t.pre")), image);
    r = pre(box, {"rename", "--force", "t.pre", "a.txt", "z/last.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The renamed entry stays in the first place and the z\last.txt that stood at the end is gone,
    // so four entries become three and no path is held twice.
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("t.pre")))),
              (std::vector<std::string>{"z\\last.txt", "new\\b.txt", "dir\\sub\\c"}));
}

TEST(PreEdit, AddReplacesInPlaceAndAppendsWhatIsNew) {
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("src/dir/b.txt", text(9000, 5));
    box.put("src/new/one", "one");
    box.put("src/new/two", text(3000, 2));
    const auto before = raw_entries(fixture());
    RunResult r = pre(box, {"add", "-C", "src", "t.pre", "new", "dir/b.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto after = raw_entries(read_file(box.path("t.pre")));
    // The order of the arguments does not decide here: dir/b.txt is named last but keeps the
    // second place of the entry it replaces, and only the new paths go to the end. The replacement
    // is stored with a backslash, where the old entry had "/".
    EXPECT_EQ(paths_of(after), (std::vector<std::string>{"a.txt", "dir\\b.txt", "dir\\sub\\c",
                                                         "z\\last.txt", "new\\one", "new\\two"}));
    for (const char* kept : {"a.txt", "dir\\sub\\c", "z\\last.txt"})
        EXPECT_EQ(raw_of(after, kept), raw_of(before, kept)) << kept;
    Tree want = kFixtureTree;
    want["dir/b.txt"] = text(9000, 5);
    want["new/one"] = "one";
    want["new/two"] = text(3000, 2);
    expect_sound(box, "t.pre", want);
}

// A path the archive holds several times, with either separator, is left
// once, in the place of its first copy, with the new bytes: no older copy can
// come back at extraction.
TEST(PreEdit, AddOfAPathHeldSeveralTimesLeavesOneEntryTheNewOne) {
    Sandbox box;
    box.put("t.pre", build_archive(std::vector<TestEntry>{
                         good(stored("a.txt", "one"), "one"),
                         good(compressed("dir/b.txt", text(3000)), text(3000)),
                         good(stored("a.txt", "two"), "two"),
                         good(stored("dir\\b.txt", "old b"), "old b"),
                         good(stored("a.txt", "three"), "three"),
                     }));
    box.put("src/a.txt", "new a");
    box.put("src/dir/b.txt", text(2000, 7));
    RunResult r = pre(box, {"add", "-C", "src", "t.pre", "a.txt", "dir/b.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("t.pre")))),
              (std::vector<std::string>{"a.txt", "dir\\b.txt"}));
    expect_sound(box, "t.pre", {{"a.txt", "new a"}, {"dir/b.txt", text(2000, 7)}});
}

TEST(PreEdit, AnAppendLeavesEveryByteBeforeTheOldEnd) {
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("more.txt", text(5000, 3));
    RunResult r = pre(box, {"add", "-0", "t.pre", "more.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string was = fixture(), is = read_file(box.path("t.pre"));
    // Only the first 12 bytes, the archive's header, may differ up to the old end, since the
    // length and the number of entries there have to grow. Everything from the first entry on must
    // be untouched.
    EXPECT_EQ(is.substr(12, was.size() - 12), was.substr(12));
    EXPECT_EQ(field(is, 8), 5u);
    // The new entry starts exactly at the old end. Its header opens with the unpacked size, and
    // the compressed size follows four bytes on.
    EXPECT_EQ(field(is, was.size()), 5000u);
    EXPECT_EQ(field(is, was.size() + 4), 0u);  // stored, as -0 asks
    Tree want = kFixtureTree;
    want["more.txt"] = text(5000, 3);
    expect_sound(box, "t.pre", want);
}

TEST(PreEdit, UpdateTwiceChangesNothingTheSecondTime) {
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("src/a.txt", "alpha");
    box.put("src/dir/b.txt", "changed");
    box.put("src/dir/sub/c", "c");
    // With -n the plan is printed and nothing is written, as the comparison with fixture() below
    // shows. Only dir/b.txt has other contents in src, so it alone is to be replaced; the paths
    // are printed with the platform's separator, not the stored one.
    RunResult r = pre(box, {"add", "-u", "-n", "-C", "src", "t.pre", "."});
    const std::string sep = Platform::is_windows() ? "\\" : "/";
    EXPECT_EQ(r.out,
              "keep a.txt\nreplace dir" + sep + "b.txt\nkeep dir" + sep + "sub" + sep + "c\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.path("t.pre")), fixture());
    r = pre(box, {"add", "-u", "-C", "src", "t.pre", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string once = read_file(box.path("t.pre"));
    // Makes sure that the first update did write. Otherwise the second one leaving the file alone
    // would prove nothing.
    EXPECT_NE(once, fixture());
    struct stat was, is;
    ASSERT_EQ(stat(box.path("t.pre").c_str(), &was), 0);
    // Lets the clock move on far enough that a write by the second update would show in the
    // modification time, even where the file system keeps time in coarse steps.
    usleep(20000);
    r = pre(box, {"add", "-u", "-C", "src", "t.pre", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_EQ(stat(box.path("t.pre").c_str(), &is), 0);
    EXPECT_EQ(read_file(box.path("t.pre")), once);
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(is.st_ino, was.st_ino);
}

TEST(PreEdit, ADamagedArchiveIsRefusedAndLeftAsItIs) {
    Sandbox box;
    TestArchive damaged;
    damaged.entries = {stored("one", "1"), stored("two", "22222222")};
    // Cuts 20 bytes into the second entry: 16 of header and 4 of "two" with its NUL remain, and
    // all 8 bytes of its data are gone. The first entry is whole.
    damaged.truncate_to = entry_offsets(damaged)[1] + 20;
    const std::string image = build_archive(damaged);
    box.put("t.pre", image);
    box.put("f", "f");
    const std::string says =
        "pre: t.pre: damaged archive: an entry runs past its end; no edit goes past damage: run "
        "'pre test' to see it, then extract what can be read and create the archive anew\n";
    // The first list spells out its type, and the braces after it take theirs from it. The entry
    // to delete or rename is the undamaged one, so the refusal comes from damage elsewhere in the
    // archive and not from the entry named.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"add", "t.pre", "f"},
                                                 {"delete", "t.pre", "one"},
                                                 {"rename", "t.pre", "one", "uno"}}) {
        RunResult r = pre(box, args);
        EXPECT_EQ(r.err, says) << args[0];
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(read_file(box.path("t.pre")), image);
    }
    // Unlike add, which makes an archive that is not there, delete needs one to work on. The
    // system's own reason follows the colon, so only the text before it is compared.
    RunResult r = pre(box, {"delete", "missing.pre", "one"});
    EXPECT_EQ(r.err.rfind("pre: missing.pre: cannot open: ", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 2);
}

TEST(PreEdit, AReadOnlyDirectoryRefusesARewriteWithTheReason) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX permissions";
    Sandbox box;
    // A folder of the test's own, which the unprivileged user can reach.
    char made[] = "/tmp/quarnix-edit-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string dir = made;
    const std::string archive = dir + "/t.pre";
    std::ofstream(archive, std::ios::binary) << fixture();
    RunLimits limits;
    // Permission bits do not hold root back, so root runs the program as user 65534. That user may
    // enter the directory but not write in it, while the archive itself is opened to everyone:
    // only the directory stands in the way. Any other user takes the write permission from his own
    // directory instead.
    if (geteuid() == 0) {
        limits.user = 65534;
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(archive, fs::perms::all);
    } else {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    }
    RunResult r = pre(box, {"delete", native_arg(archive), "a.txt"}, limits);
    // Status 126 means that the program could not be run as that user, which says nothing about
    // the edit, so the test is skipped. The directory is removed first, because the skip returns
    // at once.
    if (r.status == 126 || r.err.find("Permission denied") == std::string::npos) {
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
        if (r.status == 126)
            GTEST_SKIP() << "user 65534 cannot reach " << dir;
    }
    EXPECT_EQ(r.err, "pre: " + native_arg(archive) +
                         ": cannot be changed (no temporary file can be made beside it, or the "
                         "archive cannot be written): Permission denied\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(archive), fixture());
    EXPECT_FALSE(temporary_left(dir));
    // The owner needs write permission on the directory again before the archive in it can be
    // removed.
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
}

TEST(PreEdit, AnArchiveReachedThroughALinkIsChangedWhereItIs) {
    if (Platform::is_windows())
        GTEST_SKIP() << "symbolic links";
    Sandbox box;
    box.put("real/t.pre", fixture());
    fs::create_directory(box.path("links"));
    // The target is relative and so counts from links/, not from the sandbox's root.
    fs::create_symlink("../real/t.pre", box.path("links/t.pre"));
    RunResult r = pre(box, {"delete", "links/t.pre", "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Renaming a temporary file onto the link would turn it into a plain file and leave the real
    // archive unchanged. The path has to be followed first, and the temporary file belongs in
    // real/, beside the archive that it replaces.
    EXPECT_TRUE(fs::is_symlink(box.path("links/t.pre")));
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("real/t.pre")))),
              (std::vector<std::string>{"dir/b.txt", "dir\\sub\\c", "z\\last.txt"}));
    EXPECT_FALSE(temporary_left(box.path("links")));
    r = pre(box, {"delete", "-", "a.txt"});
    EXPECT_EQ(r.err, "pre: -: an archive to change must be a file, not standard input\n");
    EXPECT_EQ(r.status, 2);
}

TEST(PreEdit, ModeAndOwnerAreKept) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX permissions";
    Sandbox box;
    box.put("t.pre", fixture());
    // The usual umasks do not produce this mode: 022, for instance, gives a new file 0644. If the
    // rewrite did not copy the mode to its new file, the check below would notice.
    ASSERT_EQ(chmod(box.path("t.pre").c_str(), 0604), 0);
    // Only root can give a file to another user, so the owner and group are checked in that case
    // alone.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(box.path("t.pre").c_str(), 65534, 65534), 0);
    }
    RunResult r = pre(box, {"delete", "t.pre", "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(box.path("t.pre").c_str(), &st), 0);
    // The mask drops the bits for the kind of file, which stat gives in the same field.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
}

TEST(PreEdit, AFailedWriteLeavesTheArchiveAsItWas) {
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("more.txt", text(20000, 4));
    RunLimits limits;
    // No file the program writes may grow past this. Half the archive's length is too little for
    // the copy without a.txt, since the two compressed entries make up nearly all of the archive.
    limits.file_size = fixture().size() / 2;
    // A rewrite: the temporary file cannot be written whole.
    // The system's reason, as it words it.
    const std::string failed =
        Platform::is_windows() ? "" : "pre: t.pre: write failed: File too large; not changed\n";
    // Where the wording of the reason is known the whole message is compared. Elsewhere its start
    // must fit, and it must be longer than the message with an empty reason, so some reason has to
    // be given.
    const auto expect_failed = [&](const std::string& err) {
        if (!failed.empty()) {
            EXPECT_EQ(err, failed);
        }
        EXPECT_EQ(err.rfind("pre: t.pre: write failed: ", 0), 0u) << err;
        EXPECT_GT(err.size(), std::string("pre: t.pre: write failed: ; not changed\n").size());
    };
    RunResult r = pre(box, {"delete", "t.pre", "a.txt"}, limits);
    expect_failed(r.err);
    EXPECT_EQ(r.status, 2);
    // Compared inside EXPECT_TRUE so that a failure does not print both archives, which are
    // binary.
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
    EXPECT_FALSE(temporary_left(box.root()));
    // An append: what was written past the end is cut off again.
    limits.file_size = fixture().size() + 100;
    // The limit leaves room for 100 bytes after the old end and the stored entry needs more than
    // 20000, so the write starts and then fails. The archive must come back to its old length as
    // well as its old contents.
    r = pre(box, {"add", "-0", "t.pre", "more.txt"}, limits);
    expect_failed(r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
    // An append whose entries fill more than one buffer: the write fails
    // among them, before the last of them is put.
    box.put("large.txt", text(3 << 20, 7));
    r = pre(box, {"add", "-0", "t.pre", "more.txt", "large.txt"}, limits);
    expect_failed(r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
    // So too for a rewrite (a.txt is replaced).
    box.put("a.txt", "another alpha");
    // Replacing a.txt means the entries after it cannot stay where they are, so this goes through
    // a temporary file, and none may be left behind.
    r = pre(box, {"add", "-0", "t.pre", "large.txt", "a.txt"}, limits);
    expect_failed(r.err);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
    EXPECT_FALSE(temporary_left(box.root()));
}

// An archive near 4 GiB, all but its headers a hole in the file.
void put_sparse_archive(const std::string& path, uint64_t length) {
    // Only headers are built: the size field claims data that is not there until the file is
    // stretched. 12 bytes of archive header, 16 of entry header and 4 of "big" with its NUL, plus
    // the claimed data, come to exactly `length`.
    TestEntry big = stored("big", "");
    big.uncompressed_size = static_cast<uint32_t>(length - 12 - 16 - 4);
    TestArchive archive;
    archive.entries = {big};
    archive.end_offset = static_cast<uint32_t>(length);
    // The stream is a temporary object, closed at the end of this statement, so its bytes are in
    // the file before the file is resized.
    std::ofstream(path, std::ios::binary) << build_archive(archive);
    fs::resize_file(path, length);
}

TEST(PreEdit, GrowthPastFourGiBIsRefusedBeforeAnythingIsWritten) {
    Sandbox box;
    const uint64_t length = quarnix::kMaxArchiveLength - 3000;
    put_sparse_archive(box.path("big.pre"), length);
    // Even at LZSS's best, 18 bytes in two and a bit, this cannot fit.
    box.put("more", std::string(40000, 'm'));
    std::string head(64, '\0');
    // The length and the first 64 bytes are compared in place of the whole file, which would mean
    // reading nearly 4 GiB. They take in the archive's header, which an edit would have to change.
    std::ifstream(box.path("big.pre"), std::ios::binary).read(&head[0], 64);
    // 3000 bytes are free. At -0 the 40000 bytes plainly do not fit; at -6 they need at least
    // 40000 / 18, rounded up to 2223, matches of two bytes each, 4446 bytes before any flags.
    for (const char* level : {"-0", "-6"}) {
        RunResult r = pre(box, {"add", level, "big.pre", "more"});
        EXPECT_EQ(r.err,
                  "pre: big.pre: the archive would pass 4 GiB - 1 bytes with more; not "
                  "changed\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(fs::file_size(box.path("big.pre")), length);
        std::string now(64, '\0');
        std::ifstream(box.path("big.pre"), std::ios::binary).read(&now[0], 64);
        EXPECT_EQ(now, head);
    }
    fs::remove(box.path("big.pre"));
}

TEST(PreEdit, AKillAtAnyStepLeavesTheOldArchiveOrTheNewOne) {
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("more.txt", "more");
    box.put("bulk.txt", text(5000, 2));
    struct Case {
        const char* step;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"entries_written", {"add", "t.pre", "more.txt"}},
        {"entries_synced", {"add", "t.pre", "more.txt"}},
        {"entries_synced", {"add", "t.pre", "more.txt", "bulk.txt"}},
        {"temporary_synced", {"delete", "t.pre", "a.txt"}},
        {"temporary_synced", {"rename", "t.pre", "a.txt", "b"}},
    };
    for (const Case& c : cases) {
        RunLimits limits;
        // Names the step at which the program is to be killed. The status is then 128 plus the
        // signal's number, 9 for SIGKILL.
        limits.environment = {std::string("QUARNIX_TEST_KILL_AT=") + c.step};
        RunResult r = pre(box, c.args, limits);
        EXPECT_EQ(r.status, 128 + 9) << c.step << r.err;
        const std::string now = read_file(box.path("t.pre"));
        // Only the start is compared, since a killed append may leave bytes after the old end. The
        // header still gives the old length and count, so those bytes are not read as entries. As
        // the old archive stands after every case, the next case can run on the same file.
        EXPECT_EQ(now.substr(0, fixture().size()), fixture()) << c.step;
        EXPECT_EQ(paths_of(raw_entries(now)), paths_of(raw_entries(fixture()))) << c.step;
    }
    // The edits run through after that: the next append writes over what the
    // killed ones left past the end, and cuts off what lies past its own.
    RunResult r = pre(box, {"add", "t.pre", "more.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The new entry takes 16 bytes of header, 9 of path with its NUL, 4 of data and 3 more that
    // bring it to 32. The exact length shows that nothing of the longer append with bulk.txt
    // remains.
    EXPECT_EQ(read_file(box.path("t.pre")).size(), fixture().size() + 16 + 9 + 4 + 3);
    Tree want = kFixtureTree;
    want["more.txt"] = "more";
    expect_sound(box, "t.pre", want);
}

// A stop (SIGTERM) during a rewrite removes the temporary file and leaves the
// old archive; during an append it waits until the append is whole.
TEST(PreEdit, AStopLeavesTheOldArchiveOrAWholeAppend) {
    if (Platform::is_windows())
        GTEST_SKIP() << "SIGTERM";
    Sandbox box;
    box.put("t.pre", fixture());
    box.put("more.txt", "more");
    RunLimits limits;
    limits.environment = {"QUARNIX_TEST_STOP_AT=temporary_synced"};
    RunResult r = pre(box, {"delete", "t.pre", "a.txt"}, limits);
    // 15 is SIGTERM: the run ends as stopped by the signal, but only after its temporary file has
    // been removed.
    EXPECT_EQ(r.status, 128 + 15) << r.err;
    EXPECT_FALSE(temporary_left(box.root()));
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());

    // The stop waits for the append, which is then made: it came after it.
    limits.environment = {"QUARNIX_TEST_STOP_AT=entries_written"};
    r = pre(box, {"add", "t.pre", "more.txt"}, limits);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Tree want = kFixtureTree;
    want["more.txt"] = "more";
    expect_sound(box, "t.pre", want);

    // Once the rewrite has taken the archive's name, the change is made: a
    // stop then waits for the end, and the edit ends as made.
    limits.environment = {"QUARNIX_TEST_STOP_AT=temporary_renamed"};
    r = pre(box, {"delete", "t.pre", "a.txt"}, limits);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(temporary_left(box.root()));
    want.erase("a.txt");
    expect_sound(box, "t.pre", want);
    // The same setting for an archive that does not exist yet: it must end as made, with status 0
    // and no temporary file beside it.
    r = pre(box, {"add", "new.pre", "more.txt"}, limits);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(temporary_left(box.root()));
    expect_sound(box, "new.pre", Tree{{"more.txt", "more"}});
}

TEST(PreEdit, CreateTakesSeveralPathsExclusionsAndLists) {
    Sandbox box;
    box.put("src/a.txt", "a");
    box.put("src/d/b.txt", "b");
    box.put("src/d/skip.log", "log");
    box.put("other/c", "c");
    // The second line ends in CR LF and an empty one follows: the CR must not become part of the
    // path, and the empty line names nothing.
    box.put("list", "other/c\nsrc/a.txt\r\n\n");
    // The length is given because the text holds NULs, at the first of which a plain literal would
    // end: 8 bytes for "d/b.txt" and 6 for "a.txt", each with its NUL, make 14.
    box.put("nul-list", std::string("d/b.txt\0a.txt\0", 14));
    RunResult r =
        pre(box, {"create", "-q", "x.pre", "other", "src/d", "src/a.txt", "--exclude", "*.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Entries follow the order of the arguments, not that of the alphabet, and the pattern also
    // leaves out skip.log, which was found inside a directory and not named itself.
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("x.pre")))),
              (std::vector<std::string>{"other\\c", "src\\d\\b.txt", "src\\a.txt"}));
    r = pre(box, {"create", "-q", "-T", "list", "y.pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("y.pre")))),
              (std::vector<std::string>{"other\\c", "src\\a.txt"}));
    r = pre(box, {"create", "-q", "-C", "src", "--null", "-T", "nul-list", "z.pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("z.pre")))),
              (std::vector<std::string>{"d\\b.txt", "a.txt"}));
    // One DIR alone is kept under its name, as tar keeps it.
    r = pre(box, {"create", "-q", "--exclude", "d", "w.pre", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(paths_of(raw_entries(read_file(box.path("w.pre")))),
              (std::vector<std::string>{"src\\a.txt"}));
    // A ".." is refused wherever it stands, even in "src/..", which leads no further than the
    // starting directory.
    for (const char* outside : {"src/../../x", "../x", "src/..", ".."}) {
        r = pre(box, {"create", "-q", "v.pre", outside});
        EXPECT_EQ(r.err, std::string("pre: ") + outside +
                             ": a path with \"..\" cannot be stored, as extraction would refuse "
                             "it (-C DIR names the paths from another directory)\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(box.path("v.pre")));
    }
    // One missing path stops the whole command: src/a.txt could be packed, but no archive with
    // only a part of what was asked for is made.
    r = pre(box, {"create", "-q", "v.pre", "src/a.txt", "missing"});
    EXPECT_EQ(r.err, "pre: missing: no such file or directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(box.path("v.pre")));
    r = pre(box, {"add", "x.pre", "missing"});
    EXPECT_EQ(r.err, "pre: missing: no such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

}  // namespace

// Files of other kinds, each as its first bytes show it: none is changed by
// any command that writes, and each edit says what pre list says.
TEST(PreEdit, NoCommandChangesAFileThatIsNotAnArchive) {
    // The literal is split because a hex escape runs on through every hex digit: the E after \x7f
    // would be read as part of it.
    std::string program =
        "\x7f"
        "ELF\x02\x01\x01";
    program.resize(4000, '\0');
    program.replace(64, 20, "code and data follow");
    // A tar file in outline: a header block of 512 bytes that starts with the name, then the data
    // filled up to its own block, then one block of zeros, 1536 bytes in all.
    std::string tar = "a.txt";
    tar.resize(512, '\0');
    tar += "hello\n";
    tar.resize(1536, '\0');
    // A zip file's local header is 30 bytes long and begins with this signature; the name and the
    // stored data follow it.
    std::string zip = "PK\x03\x04\x14";
    zip.resize(30, '\0');
    zip += "a.txthello";
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {{"program", program},
                 {"tar", tar},
                 {"zip", zip},
                 {"zeros", std::string(1000, '\0')},
                 {"text", "root:x:0:0:root:/root:/bin/sh\n"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        Sandbox box;
        box.put(f.name, f.bytes);
        box.put("src/new.txt", "new");
        const std::string refused = "pre: " + std::string(f.name) + ": not a PRE archive\n";
        const std::string kept = ": " + std::string(f.name) +
                                 ": not a PRE archive; not replaced (--force replaces it)\n";
        struct Command {
            std::vector<std::string> args;
            bool prepack;
            std::string err;
        };
        const Command commands[] = {
            {{"add", f.name, "src/new.txt"}, false, refused},
            {{"delete", f.name, "a.txt"}, false, refused},
            {{"rename", f.name, "a.txt", "b.txt"}, false, refused},
            {{"create", f.name, "src"}, false, "pre" + kept},
            {{f.name, "src"}, true, "prepack" + kept},
        };
        // All commands run in turn on one file, so each must leave it as it was for the next to
        // meet the same bytes.
        for (const Command& c : commands) {
            SCOPED_TRACE(c.args[0]);
            const RunResult r = c.prepack ? prepack(box, c.args) : pre(box, c.args);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 2);
            EXPECT_TRUE(read_file(box.path(f.name)) == f.bytes);
            EXPECT_FALSE(temporary_left(box.root()));
        }
        EXPECT_EQ(pre(box, {"list", f.name}).status, 2);
        // Asked for, it is replaced.
        RunResult r = pre(box, {"create", "--force", f.name, "src"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pre(box, {"test", f.name}).status, 0);
    }
}

TEST(PreEdit, AddMakesAnArchiveThatIsNotThereAndNothingWhenItFails) {
    Sandbox box;
    box.put("src/one.txt", "one");
    RunResult r = pre(box, {"add", "new.pre", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_sound(box, "new.pre", {{"src/one.txt", "one"}});
    // When the only path to add is missing, neither an empty archive nor a temporary file may
    // remain.
    r = pre(box, {"add", "none.pre", "src/missing"});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(fs::exists(box.path("none.pre")));
    EXPECT_FALSE(temporary_left(box.root()));
}

TEST(PreEdit, RenameOfADirectoryRenamesEveryEntryBelowIt) {
    Sandbox box;
    box.put("t.pre", fixture());
    // The slash at the end makes no difference, and entries below are found with either separator:
    // dir/b.txt and dir\sub\c both move, each keeping its place and the rest of its path.
    RunResult r = pre(box, {"rename", "t.pre", "dir/", "d2/new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        paths_of(raw_entries(read_file(box.path("t.pre")))),
        (std::vector<std::string>{"a.txt", "d2\\new\\b.txt", "d2\\new\\sub\\c", "z\\last.txt"}));
    // One that would land on an entry that stands is refused, all of it.
    box.put("u.pre", build_archive(std::vector<TestEntry>{good(stored("x/1", "1"), "1"),
                                                          good(stored("x/2", "2"), "2"),
                                                          good(stored("y/2", "y"), "y")}));
    const std::string was = read_file(box.path("u.pre"));
    // x/1 could become y/1 without trouble, but x/2 would land on y/2. The whole rename is
    // refused, so the directory is never split between its two names.
    r = pre(box, {"rename", "u.pre", "x", "y"});
    const std::string sep = Platform::is_windows() ? "\\" : "/";
    EXPECT_EQ(r.err, "pre: u.pre: y" + sep + "2: already in the archive (--force replaces it)\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(box.path("u.pre")) == was);
    r = pre(box, {"rename", "--force", "u.pre", "x", "y"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --force the old y/2, which held "y", gives way to the renamed x/2, so the path is held
    // once with "2".
    expect_sound(box, "u.pre", {{"y/1", "1"}, {"y/2", "2"}});
    r = pre(box, {"rename", "t.pre", "nothing", "x"});
    EXPECT_EQ(r.err, "pre: t.pre: nothing: not found in the archive\n");
    EXPECT_EQ(r.status, 1);
}

TEST(PreEdit, AFileOfFourGiBIsRefusedBeforeAnythingIsWritten) {
    Sandbox box;
    box.put("t.pre", fixture());
    { std::ofstream(box.path("huge")) << ""; }
    // 4294967296 bytes, one more than an archive's length can be, so the file cannot fit whatever
    // else the archive holds. It takes up next to no space on the disk.
    fs::resize_file(box.path("huge"), 0x100000000ull);  // sparse
    const RunResult r = pre(box, {"add", "-0", "t.pre", "huge"});
    EXPECT_EQ(r.err,
              "pre: huge: the archive would pass 4 GiB - 1 bytes\npre: t.pre: not changed\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
    fs::remove(box.path("huge"));
}

// Of two entries of one path extraction gives the later: -u compares with it.
TEST(PreEdit, UpdateComparesWithTheCopyThatExtractionGives) {
    Sandbox box;
    box.put("t.pre", build_archive(std::vector<TestEntry>{good(stored("a.txt", "old"), "old"),
                                                          good(stored("a.txt", "new"), "new")}));
    // The same as the first copy but not as the later one. Compared with the first, the file would
    // be kept as unchanged and extraction would go on giving "new".
    box.put("src/a.txt", "old");
    RunResult r = pre(box, {"add", "-u", "-C", "src", "t.pre", "a.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_sound(box, "t.pre", {{"a.txt", "old"}});
}

// What killed edits leave (a temporary file whose process is gone, bytes past
// the entries) is removed by the next edit, and never packed.
TEST(PreEdit, WhatAKilledEditLeftIsRemovedAndNeverPacked) {
    Sandbox box;
    box.put("t.pre", fixture() + std::string(5000, 'k'));
    // The number in the name stands for a process that cannot be running, as it is above what
    // Linux gives out, so the file counts as left behind and not as one in use.
    box.put(".quarnix-999999999-3", "a rewrite's start");
    box.put("more.txt", "more");
    // The directory added holds the archive itself and, at the start, the leftover file. Only
    // more.txt may go in, as the tree compared below shows.
    RunResult r = pre(box, {"add", "-0", "t.pre", "."});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(temporary_left(box.root()));
    const std::string image = read_file(box.path("t.pre"));
    EXPECT_EQ(field(image, 0), image.size());
    Tree want = kFixtureTree;
    want["more.txt"] = "more";
    expect_sound(box, "t.pre", want);
}

// Past 4 GiB - 1 bytes only what a killed append left: the archive still
// opens, and the next edit cuts it off.
TEST(PreEdit, BytesPastTheLimitAfterTheEntriesNeverMakeAnArchiveUnusable) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // Bytes after the entries have the last one checked: 4 GiB through the
    // thread checker take minutes, and nothing here runs on two threads.
    GTEST_SKIP() << "a 4 GiB entry read under the thread checker";
#endif
#endif
    Sandbox box;
    const uint64_t length = quarnix::kMaxArchiveLength - 3000;
    put_sparse_archive(box.path("big.pre"), length);
    // The entries end 3000 bytes below the limit and the file 5000 above it, so 8000 bytes belong
    // to no entry. The length of the file alone would rule it out as an archive; the length in its
    // header does not.
    fs::resize_file(box.path("big.pre"), quarnix::kMaxArchiveLength + 5000);
    box.put("more", "more");
    RunResult r = pre(box, {"list", "big.pre"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = pre(box, {"add", "-0", "big.pre", "more"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string head(12, '\0');
    std::ifstream(box.path("big.pre"), std::ios::binary).read(&head[0], 12);
    // The file ends where its header says, so the surplus is gone, and the small entry has gone
    // into the 3000 bytes that were free below the limit.
    EXPECT_EQ(fs::file_size(box.path("big.pre")), field(head, 0));
    EXPECT_EQ(field(head, 8), 2u);
    fs::remove(box.path("big.pre"));
}
