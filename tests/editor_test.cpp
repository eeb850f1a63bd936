// The editor through the public interface: archives built byte by byte in a
// fresh folder, edited, then read back raw and through the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "format/format.h"
#include "platform/platform.h"
#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;
namespace fs = std::filesystem;

namespace {

std::string text(size_t size, int seed = 0) {
    std::string t;
    for (int i = seed; t.size() < size; ++i)
        t += "line " + std::to_string(i % 991) + " of the text\n";
    t.resize(size);
    return t;
}

// Reads only the first 64 bytes, so that the tests near 4 GiB need not load the whole sparse file.
// A shorter file leaves the rest of the string as zero bytes.
std::string read_file_head(const std::string& path) {
    std::string head(64, '\0');
    std::ifstream(path, std::ios::binary).read(&head[0], 64);
    return head;
}

// Stored and compressed entries, with either separator; the CRCs as this
// library writes them, but for one left 0 as other writers may leave it.
std::vector<TestEntry> fixture() {
    // Tests refer to these by index and by exact spelling: 1 is dir\b.txt, 3 is d\e/f.txt with
    // both separators. A changed order or path breaks the expected lists below.
    std::vector<TestEntry> entries = {
        stored("a.txt", "hello", crc_of("hello")),      compressed("dir\\b.txt", text(9000)),
        stored("dir/c.bin", std::string(7, '\x01'), 0), compressed("d\\e/f.txt", text(3000, 7)),
        stored("last", "the end!", crc_of("the end!")),
    };
    // The two compressed entries get the CRC of their uncompressed text here, since that is what
    // reading them back yields. Only dir/c.bin keeps 0.
    entries[1].crc = crc_of(text(9000));
    entries[3].crc = crc_of(text(3000, 7));
    return entries;
}

// One state of an archive: the walked entries together with the bytes their offsets point into.
// The two belong to the same moment, so raw() must get an entry from the same Seen.
struct Seen {
    std::vector<Entry> entries;
    std::string image;
};

// Loads the file first and walks that copy, so the entries and the image agree even if the file on
// disk changes later. The callback returns true to go on to the next entry.
Seen read_back(const std::string& path) {
    Seen seen;
    seen.image = read_file(path);
    std::unique_ptr<Archive> archive = Archive::from_memory(seen.image.data(), seen.image.size());
    EXPECT_TRUE(archive);
    const Status walked = archive->for_each_entry([&](const Entry& e) {
        seen.entries.push_back(e);
        return true;
    });
    EXPECT_EQ(walked, Status::ok);
    return seen;
}

// An entry's header, path field and data as they lie in the image.
std::string raw(const Seen& seen, const Entry& e) {
    // A compressed_size of 0 marks a stored entry, whose data takes `size` bytes. For a.txt that
    // means 5 bytes from data_offset on.
    const uint64_t end = e.data_offset + (e.compressed_size ? e.compressed_size : e.size);
    return seen.image.substr(e.offset, end - e.offset);
}

// Matches the path as the archive spells it, without treating the separators as equal:
// "new\name.txt" is found where "new/name.txt" would give an empty string. An empty result
// therefore also stands for a member that is not there.
std::string content(const std::string& path, const std::string& member) {
    std::unique_ptr<Archive> archive = Archive::open(path);
    std::string out;
    archive->for_each_entry([&](const Entry& e) {
        if (e.path != member)
            return true;
        archive->read(e, [&](const unsigned char* d, size_t n) {
            out.append(reinterpret_cast<const char*>(d), n);
            return true;
        });
        // Ends the walk at the first match, so a second entry of the same path would not be
        // appended to the result.
        return false;
    });
    return out;
}

std::vector<std::string> paths(const Seen& seen) {
    std::vector<std::string> p;
    for (const Entry& e : seen.entries)
        p.push_back(e.path);
    return p;
}

// Little-endian 32-bit field at a byte offset of the image. The tests use 0, the length of the
// archive, and 8, the number of entries; the first entry follows at 12.
uint32_t header_field(const Seen& seen, size_t at) {
    return load_le32(reinterpret_cast<const unsigned char*>(seen.image.data()) + at);
}

// Gives each test its own folder with the fixture written as x.pre, and a reading of it from
// before the edit to compare with. Tests that need another archive write over the same path.
class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        archive_ = box_.path("x.pre");
        write(archive_, build_archive(fixture()));
        before_ = read_back(archive_);
    }
    static void write(const std::string& path, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller goes on. An existing file is truncated and written in place,
        // not replaced by a new one.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // For opens that have to succeed. The editor returned holds the archive's lock until it is
    // destroyed, so a test must let it go before it opens the same archive again.
    std::unique_ptr<Editor> open(const EditOptions& options = {}) {
        Status status = Status::ok;
        std::unique_ptr<Editor> editor = Editor::open(archive_, options, &status);
        EXPECT_EQ(status, Status::ok);
        return editor;
    }
    // Every entry of the archive before whose path is in `kept` is in the
    // archive now, byte for byte and in the same order.
    void expect_kept_raw(const Seen& now, const std::vector<std::string>& kept) {
        // Comparing whole lists checks three things at once: a lost entry shows as a shorter list,
        // a moved one as another order, a touched one as other bytes. Offsets are left out, as a
        // rewrite may shift them.
        std::vector<std::string> was, is;
        for (const Entry& e : before_.entries) {
            if (std::find(kept.begin(), kept.end(), e.path) != kept.end())
                was.push_back(raw(before_, e));
        }
        for (const Entry& e : now.entries) {
            if (std::find(kept.begin(), kept.end(), e.path) != kept.end())
                is.push_back(raw(now, e));
        }
        EXPECT_EQ(is, was);
    }
    // Checks that the header agrees with the file and that each entry can be read from disk with
    // its recorded CRC. It asks for a header length equal to the file size, so it does not suit an
    // archive with leftover bytes past its end.
    void expect_tests_clean(const Seen& now) {
        EXPECT_EQ(header_field(now, 0), now.image.size());
        EXPECT_EQ(header_field(now, 8), now.entries.size());
        std::unique_ptr<Archive> archive = Archive::open(archive_);
        for (const Entry& e : now.entries) {
            uint32_t crc = 0;
            EXPECT_EQ(archive->read(e,
                                    [&](const unsigned char* d, size_t n) {
                                        crc = crc32_update(crc, d, n);
                                        return true;
                                    }),
                      Status::ok)
                << e.path;
            // A CRC field of 0 means that none was recorded, as in dir/c.bin, so there is nothing
            // to compare; such an entry must still read without an error.
            if (e.crc != 0) {
                EXPECT_EQ(crc, e.crc) << e.path;
            }
        }
    }

    Sandbox box_;
    std::string archive_;
    // The fixture as SetUp wrote it. It is not refreshed when a test writes another archive to
    // archive_, so comparisons with it hold only for tests that start from the fixture.
    Seen before_;
};

TEST_F(EditorTest, RemoveCopiesEveryOtherEntryRawInOrder) {
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->remove("dir/b.txt"), Status::ok);  // stored with "\\"
    // The stored path is d\e/f.txt: a lookup treats both separators as the same, even mixed within
    // one path.
    EXPECT_EQ(editor->remove("d/e/f.txt"), Status::ok);
    // A failed request leaves the edit usable: the two removals before it are still committed.
    EXPECT_EQ(editor->remove("nothing"), Status::not_found);
    EXPECT_TRUE(editor->changed());
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    EXPECT_EQ(paths(now), (std::vector<std::string>{"a.txt", "dir/c.bin", "last"}));
    expect_kept_raw(now, {"a.txt", "dir/c.bin", "last"});
    expect_tests_clean(now);
    // An editor whose changes are committed is used up; a further edit needs a new one.
    EXPECT_EQ(editor->commit(), Status::invalid_argument);
}

// The caller hears that the temporary file is done with before it takes
// the archive's name, so that a program holding its stops from then on
// holds every one that comes once the archive has changed.
TEST_F(EditorTest, ARewriteIsDoneWithItsTemporaryFileBeforeItTakesTheArchivesName) {
    std::vector<std::string> events;
    EditOptions options;
    // The callback comes twice for a rewrite: with the file's path once it is made, and with an
    // empty path once the caller no longer has to care for it.
    options.on_temporary = [&](const std::string& path) {
        events.push_back(path.empty() ? "done with it" : "made");
    };
    options.on_step = [&](EditStep step) {
        if (step == EditStep::temporary_synced)
            events.push_back("synced");
        if (step != EditStep::temporary_renamed)
            return;
        events.push_back("renamed");
        // At this step the archive's own name already leads to the finished result, so a reader
        // that opens it from inside the callback sees four entries.
        EXPECT_EQ(paths(read_back(archive_)),
                  (std::vector<std::string>{"a.txt", "dir/c.bin", "d\\e/f.txt", "last"}));
    };
    std::unique_ptr<Editor> editor = open(options);
    EXPECT_EQ(editor->remove("dir/b.txt"), Status::ok);
    ASSERT_EQ(editor->commit(), Status::ok);
    EXPECT_EQ(events, (std::vector<std::string>{"made", "synced", "done with it", "renamed"}));

    // A rewrite that gives up says so once the file is removed.
    events.clear();
    // The new editor is opened before the assignment destroys the old one. That works only if the
    // finished first editor does not keep the archive now under the name locked.
    editor = open(options);
    EXPECT_EQ(editor->remove("last"), Status::ok);
    // Puts the five-entry fixture back over the four-entry archive the editor had read. The commit
    // notices this only after its temporary file is synced, hence "synced" but no "renamed" in the
    // events.
    write(archive_, build_archive(fixture()));
    EXPECT_EQ(editor->commit(), Status::changed);
    EXPECT_EQ(events, (std::vector<std::string>{"made", "synced", "done with it"}));
    for (const std::string& name : box_.names())
        EXPECT_EQ(name, "x.pre");
}

TEST_F(EditorTest, RenameChangesOnlyThePathField) {
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->rename("dir\\b.txt", "new/name.txt"), Status::ok);
    // Without the replace argument a taken name is refused, and a.txt keeps its old name. The two
    // failures after it likewise leave the accepted rename in place.
    EXPECT_EQ(editor->rename("a.txt", "last"), Status::exists);
    EXPECT_EQ(editor->rename("missing", "x"), Status::not_found);
    EXPECT_EQ(editor->rename("a.txt", "../up"), Status::unsafe_path);
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    // The new path was given with "/" and is stored with "\"; paths that are not touched keep the
    // separators they had.
    EXPECT_EQ(paths(now), (std::vector<std::string>{"a.txt", "new\\name.txt", "dir/c.bin",
                                                    "d\\e/f.txt", "last"}));
    expect_kept_raw(now, {"a.txt", "dir/c.bin", "d\\e/f.txt", "last"});
    const Entry& was = before_.entries[1];
    const Entry& is = now.entries[1];
    EXPECT_EQ(is.size, was.size);
    EXPECT_EQ(is.compressed_size, was.compressed_size);
    EXPECT_EQ(is.crc, was.crc);
    // Only the data is compared, each side at its own data_offset, because the longer path field
    // moves the data. Equal bytes show that nothing was compressed anew.
    EXPECT_EQ(now.image.substr(is.data_offset, is.compressed_size),
              before_.image.substr(was.data_offset, was.compressed_size));
    expect_tests_clean(now);
    EXPECT_EQ(content(archive_, "new\\name.txt"), text(9000));
}

TEST_F(EditorTest, RenameOverAnEntryWithReplaceRemovesIt) {
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->rename("a.txt", "last", true), Status::ok);
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    // The renamed entry stays in its own place, first, and the old "last" at the end is gone: five
    // entries become four.
    EXPECT_EQ(paths(now),
              (std::vector<std::string>{"last", "dir\\b.txt", "dir/c.bin", "d\\e/f.txt"}));
    EXPECT_EQ(content(archive_, "last"), "hello");
    expect_tests_clean(now);
}

TEST_F(EditorTest, ReplaceKeepsThePlaceAndEveryOtherEntry) {
    const std::string file = box_.path("new.txt");
    write(file, text(20000, 3));
    std::unique_ptr<Editor> editor = open();
    EntryChange change = EntryChange::kept;
    EXPECT_EQ(editor->add_file("dir/c.bin", file, false, &change), Status::ok);
    EXPECT_EQ(change, EntryChange::replaced);
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    // The replaced entry stays third but takes the library's spelling, dir\c.bin instead of
    // dir/c.bin. That is why it is looked up with the backslash below.
    EXPECT_EQ(paths(now), (std::vector<std::string>{"a.txt", "dir\\b.txt", "dir\\c.bin",
                                                    "d\\e/f.txt", "last"}));
    expect_kept_raw(now, {"a.txt", "dir\\b.txt", "d\\e/f.txt", "last"});
    EXPECT_NE(now.entries[2].compressed_size, 0u);
    EXPECT_EQ(content(archive_, "dir\\c.bin"), text(20000, 3));
    expect_tests_clean(now);
}

TEST_F(EditorTest, AnAppendWritesAfterTheEndAndTheHeaderLast) {
    std::vector<EditStep> steps;
    std::vector<std::string> written;
    EditOptions options;
    options.on_step = [&](EditStep s) { steps.push_back(s); };
    options.on_entry = [&](const std::string& path, uint64_t size, uint64_t compressed) {
        written.push_back(path + " " + std::to_string(size) + " " + std::to_string(compressed));
    };
    // Level 0 stores the data as it is, so on_entry reports a compressed size of 0: "new\one 3 0"
    // is 3 bytes, stored.
    options.level = 0;
    std::unique_ptr<Editor> editor = open(options);
    EXPECT_EQ(editor->add_bytes("new/one", "abc", 3), Status::ok);
    EXPECT_EQ(editor->add_bytes("two", "defgh", 5), Status::ok);
    ASSERT_EQ(editor->commit(), Status::ok);
    // No temporary step appears in the list: an edit that only adds entries works in the archive
    // file itself.
    EXPECT_EQ(steps, (std::vector<EditStep>{EditStep::entries_written, EditStep::entries_synced}));
    EXPECT_EQ(written, (std::vector<std::string>{"new\\one 3 0", "two 5 0"}));
    const Seen now = read_back(archive_);
    // The first 12 bytes are the header, whose length and count have to change; everything after
    // it up to the old end must be as it was.
    EXPECT_EQ(now.image.substr(12, before_.image.size() - 12), before_.image.substr(12));
    EXPECT_EQ(now.entries.size(), 7u);
    EXPECT_EQ(now.entries[5].path, "new\\one");
    EXPECT_EQ(now.entries[5].offset, before_.image.size());
    EXPECT_EQ(content(archive_, "two"), "defgh");
    expect_tests_clean(now);
}

// The fourth argument, or for a file the third, asks for a replacement only if the content
// differs. With nothing different, commit() succeeds without touching the file, which the
// modification time shows down to the nanosecond.
TEST_F(EditorTest, AnUpdateOfTheSameContentChangesNothing) {
    const std::string same = box_.path("same"), other = box_.path("other");
    write(same, std::string(7, '\x01'));  // as dir/c.bin, whose CRC field is 0
    // As long as the "hello" it is compared with, so a check of sizes alone would wrongly keep the
    // old entry.
    write(other, "hellO");
    const struct stat was = [&] {
        struct stat st;
        stat(archive_.c_str(), &st);
        return st;
    }();
    std::unique_ptr<Editor> editor = open();
    // Starts with a value other than the expected one, so that the check also shows that
    // add_file() did set it.
    EntryChange change = EntryChange::added;
    EXPECT_EQ(editor->add_file("dir\\c.bin", same, true, &change), Status::ok);
    EXPECT_EQ(change, EntryChange::kept);
    EXPECT_EQ(editor->add_bytes("a.txt", "hello", 5, true, &change), Status::ok);
    EXPECT_EQ(change, EntryChange::kept);
    EXPECT_FALSE(editor->changed());
    EXPECT_EQ(editor->commit(), Status::ok);
    struct stat is;
    stat(archive_.c_str(), &is);
    EXPECT_EQ(is.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(is.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(archive_), before_.image);

    // Without this, the open() in the next line would run while the old editor still held the
    // lock, and would wait for a lock that only this same thread can release.
    editor.reset();  // its lock goes with it
    editor = open();
    EXPECT_EQ(editor->add_file("a.txt", other, true, &change), Status::ok);
    EXPECT_EQ(change, EntryChange::replaced);
}

TEST_F(EditorTest, AFileThatChangesBeforeTheCommitIsNamedAndNothingChanges) {
    const std::string file = box_.path("moving.txt");
    // Both ways of committing are tried: new.txt is appended in place, while a.txt replaces an
    // entry and needs a rewrite. The file grows from 5 to 18 bytes between add_file() and
    // commit().
    for (bool append : {true, false}) {
        write(file, "short");
        std::unique_ptr<Editor> editor = open();
        EXPECT_EQ(editor->add_file(append ? "new.txt" : "a.txt", file), Status::ok);
        write(file, "longer than it was");
        EXPECT_EQ(editor->commit(), Status::changed) << append;
        // The name is that of the file on disk, not of the entry, so that a caller can tell the
        // user which source moved.
        EXPECT_EQ(editor->failed_path(), file);
        EXPECT_EQ(read_file(archive_), before_.image) << append;
    }
}

// Pending additions can be found by name like entries already in the archive. One added and
// removed again leaves no trace, so the commit is still a plain append of one entry.
TEST_F(EditorTest, AnEntryAddedInTheSameEditCanBeRenamedAndRemoved) {
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->add_bytes("new", "abc", 3), Status::ok);
    EXPECT_EQ(editor->add_bytes("gone", "x", 1), Status::ok);
    EXPECT_EQ(editor->rename("new", "sub/renamed"), Status::ok);
    EXPECT_EQ(editor->remove("gone"), Status::ok);
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    EXPECT_EQ(now.entries.back().path, "sub\\renamed");
    EXPECT_EQ(now.entries.size(), before_.entries.size() + 1);
    EXPECT_EQ(content(archive_, "sub\\renamed"), "abc");
    // Only appended: the entries before are where they were.
    EXPECT_EQ(now.image.substr(12, before_.image.size() - 12), before_.image.substr(12));
}

TEST_F(EditorTest, AnEmptyArchiveTakesEntriesFromTheStart) {
    write(archive_, build_archive(std::vector<TestEntry>{}));
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->add_bytes("one", "1", 1), Status::ok);
    EXPECT_EQ(editor->add_bytes("two", "22", 2), Status::ok);
    ASSERT_EQ(editor->commit(), Status::ok);
    const Seen now = read_back(archive_);
    ASSERT_EQ(now.entries.size(), 2u);
    // With no entries before it, the first one starts right after the 12-byte header.
    EXPECT_EQ(now.entries[0].offset, 12u);
    EXPECT_EQ(header_field(now, 0), now.image.size());
    EXPECT_EQ(content(archive_, "two"), "22");
}

TEST_F(EditorTest, ADamagedArchiveIsNotOpened) {
    TestArchive damaged;
    damaged.entries = fixture();
    // The six bytes cut off reach into the last entry, whose data is eight bytes long, so the walk
    // cannot finish it.
    damaged.truncate_to = build_archive(fixture()).size() - 6;
    write(archive_, build_archive(damaged));
    Status status = Status::ok;
    EXPECT_FALSE(Editor::open(archive_, {}, &status));
    EXPECT_EQ(status, Status::damaged);
    // A missing file is reported differently from a damaged one, and is an error here because the
    // options do not ask to create it.
    EXPECT_FALSE(Editor::open(box_.path("none.pre"), {}, &status));
    EXPECT_EQ(status, Status::cannot_open);
}

// An editor holds the archive's lock until it goes: another waits for it,
// or with no_wait fails at once; after it, the next sees what it wrote.
TEST_F(EditorTest, TheLockKeepsASecondEditorOutUntilTheFirstGoes) {
    std::unique_ptr<Editor> first = open();
    EXPECT_EQ(first->add_bytes("new", "n", 1), Status::ok);
    EditOptions no_wait;
    no_wait.no_wait = true;
    Status status = Status::ok;
    EXPECT_FALSE(Editor::open(archive_, no_wait, &status));
    EXPECT_EQ(status, Status::locked);
    EXPECT_STREQ(status_text(status), "another change of this archive is under way");
    EXPECT_EQ(first->commit(), Status::ok);
    // commit() does not release the lock; only the editor's end does. That keeps a second editor
    // out even when the first has nothing left to do.
    EXPECT_FALSE(Editor::open(archive_, no_wait, &status)) << "held until the editor goes";
    first.reset();
    std::unique_ptr<Editor> second = Editor::open(archive_, no_wait, &status);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->entries().back().path, "new");

    // One that waits is told once after a second, and goes on when the lock
    // is let go: here by a child process that holds it until it is told.
    second.reset();
    // Two pipes set the order between the processes: `ready` tells the parent whether the child
    // got the lock, `release` tells the child to end.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::unique_ptr<Editor> holder = Editor::open(archive_, {});
        char c = holder ? 'y' : 'n';
        // The read blocks with the lock held until the parent writes its byte. The child then
        // leaves through _exit(), which skips the parent's copied cleanup and test reporting; its
        // end gives the lock back.
        if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    // Waits until the child has the lock. Without this the parent could take it first, and on_wait
    // would not be called.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int told = 0;
    EditOptions waiting;
    // Called from inside Editor::open() while it waits. Only this call lets the child go, so the
    // open below can succeed only after the notice came; the count shows that it came once.
    waiting.on_wait = [&] {
        if (++told == 1) {
            EXPECT_EQ(::write(release[1], "g", 1), 1);
        }
    };
    std::unique_ptr<Editor> third = Editor::open(archive_, waiting, &status);
    EXPECT_TRUE(third);
    EXPECT_EQ(told, 1);
    int wait_status = 0;
    EXPECT_EQ(waitpid(child, &wait_status, 0), child);
    EXPECT_EQ(wait_status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(EditorTest, WhatIsNotAnArchiveIsNeverOpened) {
    // The literal is split after \x7f because E is a hexadecimal digit: written together, the
    // escape would take it in as well.
    std::string program =
        "\x7f"
        "ELF\x02\x01\x01";
    program.resize(600, '\0');
    // The inputs are a program's start padded to 600 bytes, zeros alone, a text of 11 bytes that
    // is shorter than a header, and 20 equal letters. Each must be refused and left byte for byte
    // as it was.
    for (const std::string& bytes :
         {program, std::string(100, '\0'), std::string("name\tvalue\n"), std::string(20, 'x')}) {
        write(archive_, bytes);
        Status status = Status::ok;
        EXPECT_FALSE(Editor::open(archive_, {}, &status));
        EXPECT_EQ(status, Status::not_an_archive);
        EXPECT_TRUE(read_file(archive_) == bytes);
    }
    // What an edit could not lose: a header alone, and entries past the end
    // the header gives, which no walk reads.
    TestArchive past_end;
    past_end.entries = fixture();
    // An end of 12 is the end of the header, so the walk stops before the first entry although the
    // entries' bytes follow.
    past_end.end_offset = 12;
    for (const std::string& bytes : {std::string(12, '\0'), build_archive(past_end)}) {
        write(archive_, bytes);
        Status status = Status::ok;
        std::unique_ptr<Editor> editor = Editor::open(archive_, {}, &status);
        EXPECT_TRUE(editor);
        EXPECT_EQ(status, Status::ok);
        if (editor) {
            EXPECT_TRUE(editor->entries().empty());
        }
    }
}

TEST_F(EditorTest, CreateMakesTheArchiveOnlyWhereNoneStands) {
    const std::string made = box_.path("made.pre");
    EditOptions create;
    // Lets open() succeed where no file stands; where an archive does stand, it is opened as usual
    // and creates() is false.
    create.create = true;
    Status status = Status::ok;
    std::unique_ptr<Editor> editor = Editor::open(made, create, &status);
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->entries().empty());
    EXPECT_TRUE(editor->creates());
    EXPECT_FALSE(fs::exists(made)) << "nothing before commit()";
    EXPECT_EQ(editor->add_bytes("a", "alpha", 5), Status::ok);
    EXPECT_EQ(editor->commit(), Status::ok);
    EXPECT_EQ(content(made, "a"), "alpha");
    editor = Editor::open(made, create, &status);
    ASSERT_TRUE(editor);
    EXPECT_FALSE(editor->creates()) << "an archive stands there now";
    editor.reset();

    // One that appears meanwhile is left as it is.
    const std::string raced = box_.path("raced.pre");
    editor = Editor::open(raced, create, &status);
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->add_bytes("a", "alpha", 5), Status::ok);
    // Another file takes the name between open() and commit(). The commit must not write over it,
    // and failed_path() stays empty because no added file is to blame.
    write(raced, "someone else's");
    EXPECT_EQ(editor->commit(), Status::changed);
    EXPECT_EQ(editor->failed_path(), "");
    EXPECT_EQ(read_file(raced), "someone else's");
}

TEST_F(EditorTest, AFileOfFourGiBIsRefusedWhenAdded) {
    const std::string huge = box_.path("huge");
    write(huge, "");
    // One byte more than a 32-bit size can hold. Resizing makes the file a hole, so it has the
    // length without the disk space. The refusal comes from add_file(), before there is anything
    // to commit.
    fs::resize_file(huge, 0x100000000ull);
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->add_file("huge", huge), Status::too_large);
    EXPECT_FALSE(editor->changed());
    fs::remove(huge);
}

TEST_F(EditorTest, OnlyTheTemporaryFilesOfEndedProcessesAreRemoved) {
    // The number after the prefix is a process id. 999999999 lies above the highest one Linux
    // gives, so no such process can be running; the next name uses this test's own id, and the
    // third has no number at all.
    const std::string dead = box_.path(".quarnix-999999999-1");
    const std::string live = box_.path(".quarnix-" + std::to_string(getpid()) + "-1");
    const std::string other = box_.path(".quarnix-notes");
    for (const std::string& p : {dead, live, other})
        write(p, "x");
    // Called only for the cleanup that goes with opening; the editor returned is destroyed at
    // once.
    open();
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
}

// An archive near the limit, all but its headers a hole in the file.
void write_sparse_archive(const std::string& path, uint64_t length) {
    // What is left for data after 12 bytes of archive header and 20 bytes of the entry's own
    // header and path field. The entry then ends exactly at `length`.
    const uint64_t data = length - 12 - 16 - 4;
    TestEntry big = stored("big", "");
    big.uncompressed_size = static_cast<uint32_t>(data);
    TestArchive archive;
    archive.entries = {big};
    archive.end_offset = static_cast<uint32_t>(length);
    // Writes only the few real bytes, with sizes that already speak of the full length. The stream
    // is closed at the end of this statement, so the resize that follows extends a finished file.
    std::ofstream(path, std::ios::binary) << build_archive(archive);
    fs::resize_file(path, length);
}

TEST_F(EditorTest, GrowthPastTheLimitIsRefusedBeforeAnythingIsWritten) {
    const uint64_t length = kMaxArchiveLength - 1000;  // a multiple of 4
    write_sparse_archive(archive_, length);
    const std::string head = read_file_head(archive_);
    for (int level : {0, 6}) {
        EditOptions options;
        options.level = level;
        std::unique_ptr<Editor> editor = open(options);
        // Only 1000 bytes are left below the limit. Stored, 1000 bytes of data already pass it
        // together with the entry's header; at level 6 the data shrinks, so far more is needed.
        const std::string more(level ? 20000 : 1000, 'x');
        EXPECT_EQ(editor->add_bytes("more", more.data(), more.size()), Status::ok);
        EXPECT_EQ(editor->commit(), Status::too_large) << level;
        EXPECT_EQ(editor->failed_path(), "more");
        // An append writes past the old end and then the header, so an unchanged size and an
        // unchanged head show that neither was begun.
        EXPECT_EQ(fs::file_size(archive_), length);
        EXPECT_EQ(read_file_head(archive_), head);
    }
    // The refused edits leave the archive usable, and a small entry still fits in the 1000 bytes.
    std::unique_ptr<Editor> editor = open();
    EXPECT_EQ(editor->add_bytes("fits", "abc", 3), Status::ok);
    EXPECT_EQ(editor->commit(), Status::ok);
}

TEST_F(EditorTest, ARenameThatWouldPassTheLimitIsRefusedBeforeAnythingIsWritten) {
    // A small entry, then one that ends at the last offset a header can hold.
    TestEntry big = stored("big", "");
    // 52 bytes come before the data of "big": 12 of archive header, 20 for the whole entry "a",
    // and 20 for the header and path field of "big". Its data then ends at 0xFFFFFFFC.
    big.uncompressed_size = 0xFFFFFFFCu - 52;
    TestArchive image;
    image.entries = {stored("a", "x"), big};
    image.end_offset = 0xFFFFFFFCu;
    write(archive_, build_archive(image));
    fs::resize_file(archive_, 0xFFFFFFFCu);
    const std::string head = read_file_head(archive_);
    EditOptions options;
    bool temporary = false;
    // Sets the flag on any call, so the test can tell that the limit was checked before a copy of
    // nearly 4 GiB was started.
    options.on_temporary = [&](const std::string&) { temporary = true; };
    std::unique_ptr<Editor> editor = open(options);
    // The name grows by 12 characters, which pushes "big" back, but a 32-bit offset has only 3
    // left above 0xFFFFFFFC. The rename itself is accepted; the sum is checked by commit().
    EXPECT_EQ(editor->rename("a", "a-longer-name"), Status::ok);
    EXPECT_EQ(editor->commit(), Status::too_large);
    EXPECT_FALSE(temporary);
    EXPECT_EQ(read_file_head(archive_), head);
    EXPECT_EQ(fs::file_size(archive_), 0xFFFFFFFCu);
    for (const std::string& name : box_.names())
        EXPECT_EQ(name, "x.pre");
}

// A commit killed at `at` in a child process; the child's status.
int commit_killed_at(const std::string& path, EditStep at, bool append) {
    const pid_t child = fork();
    if (child == 0) {
        EditOptions options;
        options.on_step = [&](EditStep step) {
            // SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay just
            // as they were at that step.
            if (step == at)
                raise(SIGKILL);
        };
        std::unique_ptr<Editor> editor = Editor::open(path, options);
        if (!editor)
            _exit(3);
        const Status edit =
            append ? editor->add_bytes("added", "new bytes", 9) : editor->remove("dir/b.txt");
        _exit(edit == Status::ok && editor->commit() == Status::ok ? 0 : 4);
    }
    return wait_for_child(child, 60);
}

TEST_F(EditorTest, AKillAtAnyStepLeavesTheOldArchiveOrTheNewOne) {
    struct Case {
        EditStep at;
        bool append;
    };
    for (const Case& c :
         {Case{EditStep::entries_written, true}, Case{EditStep::entries_synced, true},
          Case{EditStep::temporary_synced, false}}) {
        const int status = commit_killed_at(archive_, c.at, c.append);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const Seen now = read_back(archive_);
        EXPECT_EQ(paths(now), paths(before_));
        // Only the old length is compared, because a killed append may leave its entries past the
        // end. The header lies within that length, so it must still give the old end and count.
        EXPECT_EQ(now.image.substr(0, before_.image.size()), before_.image);
        // A killed rewrite may leave its temporary file behind, but nothing of any other name.
        for (const std::string& name : box_.names())
            EXPECT_TRUE(name == "x.pre" || name.rfind(kTempPrefix, 0) == 0) << name;
    }
    // The next append writes over what the killed ones left past the end;
    // each step is one a commit of the other kind never passes.
    int status = commit_killed_at(archive_, EditStep::temporary_synced, true);
    // An append does not pass temporary_synced, so this child is not killed and exits with 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The new entry starts at the old end, on top of what the killed appends wrote there, and not
    // after it.
    EXPECT_EQ(read_back(archive_).entries.back().offset, before_.image.size());
    status = commit_killed_at(archive_, EditStep::entries_written, false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Seen now = read_back(archive_);
    EXPECT_EQ(paths(now),
              (std::vector<std::string>{"a.txt", "dir/c.bin", "d\\e/f.txt", "last", "added"}));
    // Also shows that no leftover bytes remain, since the header's length must equal the size of
    // the file.
    expect_tests_clean(now);
}

}  // namespace
