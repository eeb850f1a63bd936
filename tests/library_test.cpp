// The library through its public interface: archives in memory, files in a
// fresh sandbox, no program in between.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archive_builder.h"
#include "extraction/paths.h"
#include "platform/platform.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"

using namespace quarnix;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<Archive> in_memory(const std::string& image) {
    std::unique_ptr<Archive> archive = Archive::from_memory(image.data(), image.size());
    EXPECT_TRUE(archive);
    return archive;
}

std::vector<Entry> entries_of(const Archive& archive, Status* status,
                              uint64_t* ended_at = nullptr) {
    std::vector<Entry> entries;
    *status = archive.for_each_entry(
        [&](const Entry& e) {
            entries.push_back(e);
            return true;
        },
        ended_at);
    return entries;
}

std::string content_of(const Archive& archive, const Entry& entry, Status* status) {
    std::string out;
    *status = archive.read(entry, [&](const unsigned char* data, size_t size) {
        out.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    return out;
}

std::string long_text(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i % 997) + " of some text\n";
    text.resize(size);
    return text;
}

TEST(Library, ListsEveryEntryInArchiveOrderWithoutWritingAnything) {
    TestArchive archive;
    archive.entries = {stored("a.txt", "hello", 0x1234), compressed("dir/b.txt", long_text(3000)),
                       stored("dir\\c", "")};
    const std::string image = build_archive(archive);
    const std::vector<uint32_t> offsets = entry_offsets(archive);
    const fs::path cwd = fs::current_path();
    Status status;
    const std::vector<Entry> entries = entries_of(*in_memory(image), &status);
    EXPECT_EQ(status, Status::ok);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "a.txt");
    EXPECT_EQ(entries[0].size, 5u);
    EXPECT_EQ(entries[0].compressed_size, 0u);
    EXPECT_EQ(entries[0].crc, 0x1234u);
    EXPECT_EQ(entries[1].path, "dir/b.txt");
    EXPECT_EQ(entries[1].size, 3000u);
    EXPECT_EQ(entries[1].compressed_size, archive.entries[1].compressed_size);
    EXPECT_EQ(entries[2].path, "dir\\c");
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].offset, offsets[i]);
        EXPECT_EQ(entries[i].data_offset, offsets[i] + 16 + entries[i].path.size() + 1);
    }
    EXPECT_EQ(fs::current_path(), cwd);

    // The visitor stops the walk.
    int seen = 0;
    EXPECT_EQ(in_memory(image)->for_each_entry([&](const Entry&) { return ++seen < 2; }),
              Status::ok);
    EXPECT_EQ(seen, 2);
}

TEST(Library, ADamagedArchiveListsTheWholeEntriesBeforeTheDamage) {
    TestArchive past_end;
    past_end.entries = {stored("one", "1"), stored("two", "22"), stored("three", "333")};
    const std::vector<uint32_t> at = entry_offsets(past_end);
    past_end.truncate_to = at[2] + 18;
    TestArchive unterminated;
    unterminated.entries = {stored("one", "1"), stored("two", "2")};
    unterminated.entries[1].name_field = std::string("two");
    struct Case {
        const char* what;
        std::string image;
        Status status;
        size_t entries;
        uint64_t ended_at;
    };
    const Case cases[] = {
        {"an entry past the end", build_archive(past_end), Status::damaged, 2, at[2]},
        {"a path without its NUL", build_archive(unterminated), Status::path_not_terminated, 1,
         at[1]},
        {"shorter than the header", std::string(11, '\0'), Status::not_an_archive, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status status;
        uint64_t ended_at = 99;
        EXPECT_EQ(entries_of(*in_memory(c.image), &status, &ended_at).size(), c.entries);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(ended_at, c.ended_at);

        // Extraction ends in the same place, with the entries before it written.
        Sandbox box;
        std::string end;
        ExtractOptions options;
        options.jobs = 2;
        options.on_end = [&](Status s, uint64_t offset) {
            end = std::string(status_text(s)) + " at " + std::to_string(offset);
        };
        EXPECT_EQ(extract(*in_memory(c.image), box.root(), options), c.status);
        EXPECT_EQ(end, std::string(status_text(c.status)) + " at " + std::to_string(c.ended_at));
        EXPECT_EQ(box.tree().size(), c.entries);
    }
}

// Another kind of file is told from an archive, however damaged, in one
// place: a header that cannot be true and a first entry that cannot be read.
TEST(Library, ProbeTellsAFileThatIsNoArchive) {
    const std::string good = build_archive({stored("a.txt", "alpha"), stored("b", "beta")});
    TestArchive truncated;
    truncated.entries = {stored("a.txt", "alpha"), stored("b", std::string(100, 'b'))};
    truncated.truncate_to = entry_offsets(truncated)[1] + 20;
    TestArchive first_damaged;  // a flipped size field, the header still true
    first_damaged.entries = {stored("a.txt", "alpha"), stored("b", "beta")};
    std::string flipped = build_archive(first_damaged);
    flipped[12 + 3] = '';
    TestArchive no_nul;
    no_nul.entries = {stored("a", "x")};
    no_nul.entries[0].name_field = std::string("abcd");
    no_nul.end_offset = 4096;
    TestArchive counted_none;
    counted_none.entries = {stored("a", "x")};
    counted_none.entry_count = 0;
    counted_none.end_offset = 4096;
    const struct {
        const char* what;
        std::string image;
        Status status;
    } cases[] = {
        {"an archive", good, Status::ok},
        {"an empty archive", std::string(12, '\0'), Status::ok},
        {"eleven bytes", std::string(11, '\0'), Status::not_an_archive},
        {"text", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin\n",
         Status::not_an_archive},
        {"a truncated archive", build_archive(truncated), Status::ok},
        {"an archive whose first entry is damaged", flipped, Status::ok},
        {"a first path without its NUL, the end past the file", build_archive(no_nul),
         Status::not_an_archive},
        {"no entry counted, the end past the file", build_archive(counted_none),
         Status::not_an_archive},
        {"a program of 200 KiB, longer than the first look from a pipe",
         std::string("\x7f"
                     "ELF\2\1\1\0\0\0\0\0",
                     12) +
             std::string(200 << 10, '\x90'),
         Status::not_an_archive},
        {"a first entry that does not fit",
         std::string("\xff\xff\0\0\0\0\0\0\1\0\0\0", 12) + std::string(20, '\x01'),
         Status::not_an_archive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(in_memory(c.image)->probe(), c.status);
        // A pipe: the same answer, and the walk after it sees every entry.
        size_t at = 0;
        const std::string image = c.image;
        std::unique_ptr<Archive> piped =
            Archive::from_reader([&](unsigned char* buffer, size_t size) {
                const size_t n = std::min(size, image.size() - at);
                std::copy(image.data() + at, image.data() + at + n, buffer);
                at += n;
                return n;
            });
        ASSERT_TRUE(piped);
        EXPECT_EQ(piped->probe(), c.status);
        Status walked, piped_walk;
        const std::vector<Entry> want = entries_of(*in_memory(c.image), &walked);
        EXPECT_EQ(entries_of(*piped, &piped_walk).size(), want.size());
        EXPECT_EQ(piped_walk, walked);
    }
}

TEST(Library, ReadsOneEntryInWindows) {
    const std::string big = long_text(2'500'000);  // three windows of output
    TestArchive archive;
    archive.entries = with_true_crcs({stored("s", "stored bytes"), compressed("c", big),
                                      raw_stream("short",
                                                 std::string("\x03"
                                                             "ab",
                                                             3),
                                                 10)});
    const std::string image = build_archive(archive);
    const std::unique_ptr<Archive> a = in_memory(image);
    Status status;
    const std::vector<Entry> entries = entries_of(*a, &status);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(content_of(*a, entries[0], &status), "stored bytes");
    EXPECT_EQ(status, Status::ok);
    const std::string decoded = content_of(*a, entries[1], &status);
    EXPECT_EQ(status, Status::ok);
    EXPECT_EQ(decoded.size(), big.size());
    EXPECT_TRUE(decoded == big)
        << "first difference at "
        << std::mismatch(decoded.begin(), decoded.end(), big.begin()).first - decoded.begin();
    EXPECT_EQ(content_of(*a, entries[2], &status), "ab") << "what the stream gave goes out";
    EXPECT_EQ(status, Status::stream_short);
    // A sink that stops.
    EXPECT_EQ(a->read(entries[1], [](const unsigned char*, size_t) { return false; }),
              Status::invalid_argument);
    // No sink: the content and the path are read and checked, nothing goes out.
    EXPECT_EQ(a->read_checked(entries[1], Sink()), Status::ok);
    EXPECT_EQ(a->read_checked(entries[2], Sink()), Status::stream_short);
    EXPECT_EQ(a->read_path(entries[1], Sink()), Status::ok);
    std::string path;
    EXPECT_EQ(a->read_path(entries[1],
                           [&](const unsigned char* data, size_t size) {
                               path.append(reinterpret_cast<const char*>(data), size);
                               return true;
                           }),
              Status::ok);
    EXPECT_EQ(path, "c");
}

std::string events_of(const Archive& archive, const std::string& root, ExtractOptions options,
                      Status* status) {
    std::string events;
    options.on_entry = [&](const Entry& entry, const EntryResult& result) {
        events += entry.path + ": " + status_text(result.status) + "\n";
    };
    *status = extract(archive, root, options);
    return events;
}

TEST(Library, ExtractsTheSelectedEntriesToAnyRoot) {
    TestArchive archive;
    archive.entries = with_true_crcs(
        {stored("keep/a", "A"), compressed("skip/b", long_text(500)), stored("keep/sub/c", "C")});
    const std::string image = build_archive(archive);
    const std::unique_ptr<Archive> a = in_memory(image);
    ExtractOptions options;
    options.select = [](const Entry& e) { return e.path.rfind("keep/", 0) == 0; };
    Sandbox first, second;
    const fs::path cwd = fs::current_path();
    for (const Sandbox* box : {&first, &second}) {
        Status status;
        EXPECT_EQ(events_of(*a, box->root(), options, &status), "keep/a: ok\nkeep/sub/c: ok\n");
        EXPECT_EQ(status, Status::ok);
        const std::map<std::string, std::string> want = {
            {"keep/", ""}, {"keep/a", "A"}, {"keep/sub/", ""}, {"keep/sub/c", "C"}};
        EXPECT_EQ(box->tree(), want);
    }
    EXPECT_EQ(fs::current_path(), cwd) << "the working directory is not the library's";
}

TEST(Library, HostilePathsAreRefusedAndNothingLandsOutsideTheRoot) {
    TestArchive archive;
    archive.entries =
        with_true_crcs({stored("../up", "x"), stored("/rooted", "x"), stored("C:drive", "x"),
                        stored("a/../../b", "x"), stored("fine", "ok"), stored("d\\..\\e", "x")});
    Sandbox box;
    Status status;
    EXPECT_EQ(events_of(*in_memory(build_archive(archive)), box.root(), ExtractOptions(), &status),
              "../up: unsafe path\n/rooted: unsafe path\nC:drive: unsafe path\n"
              "a/../../b: unsafe path\nfine: ok\nd\\..\\e: unsafe path\n");
    EXPECT_EQ(status, Status::unsafe_path) << "the first failure";
    EXPECT_EQ(box.tree(), (std::map<std::string, std::string>{{"fine", "ok"}}));
    EXPECT_TRUE(box.outside().empty());
}

TEST(Library, WriterRoundTrip) {
    Sandbox box;
    const std::string text = long_text(1'500'000);
    box.put("in/file.txt", text);
    for (int level : {0, 1, 6}) {
        SCOPED_TRACE("level " + std::to_string(level));
        WriteOptions options;
        options.level = level;
        options.jobs = 3;
        std::vector<std::string> written;
        options.on_entry = [&](const std::string& path, uint64_t, uint64_t) {
            written.push_back(path);
        };
        Status status;
        std::unique_ptr<Writer> w = Writer::create(box.path("t.pre"), options, &status);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->add_bytes("a\\bytes", "some bytes", 10), Status::ok);
        EXPECT_EQ(w->add_file("b\\file.txt", box.path("in/file.txt")), Status::ok);
        EXPECT_EQ(w->add_bytes("empty", "", 0), Status::ok);
        EXPECT_EQ(w->finish(), Status::ok);
        EXPECT_EQ(w->finish(), Status::invalid_argument);
        EXPECT_EQ(written, (std::vector<std::string>{"a\\bytes", "b\\file.txt", "empty"}));

        const std::unique_ptr<Archive> a = Archive::open(box.path("t.pre"), &status);
        ASSERT_TRUE(a) << status_text(status);
        const std::vector<Entry> entries = entries_of(*a, &status);
        EXPECT_EQ(status, Status::ok);
        ASSERT_EQ(entries.size(), 3u);
        const std::string want[] = {"some bytes", text, ""};
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(content_of(*a, entries[i], &status), want[i]);
            EXPECT_EQ(status, Status::ok);
            EXPECT_EQ(entries[i].crc,
                      crc32_update(0, reinterpret_cast<const unsigned char*>(want[i].data()),
                                   want[i].size()));
        }
        EXPECT_EQ(entries[1].compressed_size != 0, level != 0);
    }
}

TEST(Library, AWriterThatFailsOrIsAbandonedLeavesNothing) {
    Sandbox box;
    box.put("old.pre", "the old archive");
    box.put("in/f", "four");
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(box.root()))
            n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    };
    const std::vector<std::string> before = names();
    {
        std::unique_ptr<Writer> w = Writer::create(box.path("new.pre"), WriteOptions());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->add_bytes("x", "x", 1), Status::ok);
    }
    EXPECT_EQ(names(), before) << "an abandoned writer";
    {
        std::unique_ptr<Writer> w = Writer::create(box.path("old.pre"), WriteOptions());
        ASSERT_TRUE(w);
        EXPECT_EQ(w->add_file("f", box.path("in/f")), Status::ok);
        EXPECT_EQ(w->add_file("g", box.path("in/missing")), Status::cannot_open);
        EXPECT_EQ(w->add_bytes("../up", "x", 1), Status::unsafe_path);
        EXPECT_EQ(w->add_bytes("", "x", 1), Status::unsafe_path);
        box.put("in/f", "now longer");  // after it was added
        EXPECT_EQ(w->finish(), Status::changed);
        EXPECT_EQ(w->failed_path(), box.path("in/f"));
    }
    EXPECT_EQ(names(), before) << "a failed writer";
    EXPECT_EQ(read_file(box.path("old.pre")), "the old archive");
    Status status;
    EXPECT_FALSE(Writer::create(box.path("no/such/dir/a.pre"), WriteOptions(), &status));
    EXPECT_EQ(status, Status::cannot_create);
}

TEST(Library, OpenTellsWhyItFails) {
    Sandbox box;
    Status status = Status::ok;
    EXPECT_FALSE(Archive::open(box.path("missing.pre"), &status));
    EXPECT_EQ(status, Status::cannot_open);
    EXPECT_FALSE(Archive::open(box.root(), &status)) << "a directory";
    EXPECT_EQ(status, Status::cannot_open);
    // The format's offsets are 32-bit: 4 GiB - 1 bytes is the longest archive.
    // What lies past a sound header's entries beyond that (a killed append's
    // bytes) is not read; a file with no such header is refused. Sparse
    // files: only the header is written.
    struct Length {
        uint64_t length;
        std::string header;
        Status status;
    };
    const std::string empty = build_archive(std::vector<TestEntry>{});
    for (const Length& c :
         {Length{0xFFFFFFFFull, empty, Status::ok}, Length{0x100000000ull, empty, Status::ok},
          Length{0x100000000ull, std::string(12, '\0'), Status::too_large}}) {
        SCOPED_TRACE(c.length);
        box.put("long.pre", c.header);
        fs::resize_file(box.path("long.pre"), c.length);
        std::unique_ptr<Archive> a = Archive::open(box.path("long.pre"), &status);
        EXPECT_EQ(status, c.status);
        if (a) {
            EXPECT_EQ(a->length(), std::min<uint64_t>(c.length, 0xFFFFFFFFull));
            EXPECT_TRUE(entries_of(*a, &status).empty());
            EXPECT_EQ(status, Status::ok);
        }
        fs::remove(box.path("long.pre"));
    }
    for (Status s : {Status::ok, Status::damaged, Status::invalid_argument})
        EXPECT_STRNE(status_text(s), "");
}

// Stored entries are copied inside the kernel in chunks of 1 GiB: each chunk
// goes on where the last one ended. Sparse files keep this cheap.
TEST(Library, AStoredEntryPastOneGibibyteIsCopiedWhole) {
    Sandbox box;
    const uint64_t size = (uint64_t{1} << 30) + 4096;
    const std::string head = build_archive({stored("big", "")});
    const uint64_t data = head.size() - 0;  // a stored entry of 0 bytes ends at its data
    std::string image = head;
    // The entry's size and the header's end, for the real size.
    for (int i = 0; i < 4; ++i)
        image[12 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    const uint64_t end = (data + size + 3) & ~uint64_t{3};
    for (int i = 0; i < 4; ++i)
        image[i] = static_cast<char>((end >> (8 * i)) & 0xFF);
    box.put("big.pre", image);
    fs::resize_file(box.path("big.pre"), end);
    auto poke = [&](uint64_t at, const std::string& bytes) {
        std::FILE* f = std::fopen(box.path("big.pre").c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    poke(data, "first");
    poke(data + (uint64_t{1} << 30) + 100, "past one GiB");
    std::unique_ptr<Archive> a = Archive::open(box.path("big.pre"));
    ASSERT_TRUE(a);
    box.make_dir("out");
    Status status = Status::ok;
    // Unchecked, so that the kernel copies it.
    ExtractOptions unchecked;
    unchecked.check_crc = false;
    EXPECT_EQ(events_of(*a, box.path("out"), unchecked, &status), "big: ok\n");
    EXPECT_EQ(status, Status::ok);
    ASSERT_EQ(fs::file_size(box.path("out/big")), size);
    std::FILE* f = std::fopen(box.path("out/big").c_str(), "rb");
    ASSERT_TRUE(f);
    char got[12] = {};
    std::fseek(f, static_cast<long>((uint64_t{1} << 30) + 100), SEEK_SET);
    EXPECT_EQ(std::fread(got, 1, sizeof got, f), sizeof got);
    std::fclose(f);
    EXPECT_EQ(std::string(got, sizeof got), "past one GiB");
    fs::remove(box.path("out/big"));
    fs::remove(box.path("big.pre"));
}

// An archive in memory whose walk (the reads of the calling thread) is held
// at `gate` until every byte of [begin, end) has been read: so that the
// entry there is in flight, its file made and written by a worker, when the
// walk meets the entry at `gate`. A held read gives up after 10 s.
class HeldWalkSource : public Source {
  public:
    HeldWalkSource(const std::string& bytes, uint64_t gate, uint64_t begin, uint64_t end)
        : bytes_(bytes), gate_(gate), begin_(begin), end_(end) {}
    uint64_t length() const override { return bytes_.size(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (std::this_thread::get_id() == walker_ && offset + size > gate_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (read_.load() < end_ - begin_ && !(timed_out_ = clock_passed(deadline)))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const size_t n = offset >= bytes_.size() ? 0
                         : bytes_.size() - offset < size
                             ? static_cast<size_t>(bytes_.size() - offset)
                             : size;
        std::memcpy(buffer, bytes_.data() + offset, n);
        const uint64_t from = std::max(offset, begin_), to = std::min(offset + n, end_);
        if (to > from)
            read_ += to - from;
        return n;
    }
    bool timed_out() const { return timed_out_; }

  private:
    static bool clock_passed(std::chrono::steady_clock::time_point deadline) {
        return std::chrono::steady_clock::now() > deadline;
    }
    const std::string& bytes_;
    const uint64_t gate_, begin_, end_;
    const std::thread::id walker_ = std::this_thread::get_id();
    mutable std::atomic<uint64_t> read_{0};
    mutable std::atomic<bool> timed_out_{false};
};

// A directory component with the name of a temporary file in flight is made
// only once that file is in place: the entry below it is extracted exactly,
// whatever the number of jobs and over an empty root or an existing tree.
// The walk is held until the replacement of a/f is written under its
// temporary name, so that the two names meet; the name is learned by making
// one, as extraction would.
TEST(Library, ATemporaryLookingDirectoryNameWaitsForTheFilesInFlight) {
    const std::string big = long_text(600 << 10);  // handed to a worker at once
    for (const bool existing : {false, true}) {
        for (const int jobs : {1, 2, 8, 0}) {
            SCOPED_TRACE(std::string(existing ? "over a tree" : "empty root") + ", jobs " +
                         std::to_string(jobs));
            Sandbox box;
            box.make_dir("a");
            if (existing)
                box.put("a/f", "what stood here before");
            DirHandle dir = open_output_root(box.path("a"));
            ASSERT_TRUE(dir);
            char probe[kTempNameSize];
            PlatformFile* file = platform_create_temp(dir.get(), probe);
            ASSERT_TRUE(file);
            platform_close(file);
            platform_remove(dir.get(), probe);
            // The probe was .quarnix-PID-N; the replacement of a/f gets N + 1.
            std::string name = probe;
            const size_t dash = name.rfind('-');
            name = name.substr(0, dash + 1) + std::to_string(std::stoul(name.substr(dash + 1)) + 1);
            // Over an empty root an earlier a/f is in flight; over the tree
            // the file that stands there is replaced.
            TestArchive archive;
            if (!existing)
                archive.entries.push_back(stored("a/f", "first"));
            archive.entries.push_back(stored("a/f", big));
            archive.entries.push_back(stored("a/" + name + "/inside.txt", "below"));
            archive.entries = with_true_crcs(archive.entries);
            const std::string image = build_archive(archive);
            const std::vector<uint32_t> at = entry_offsets(archive);
            const uint64_t big_at = at[at.size() - 2];
            const uint64_t data = big_at + 16 + archive.entries[at.size() - 2].path.size() + 1;
            auto source =
                std::make_unique<HeldWalkSource>(image, at.back(), data, data + big.size());
            const HeldWalkSource* held = source.get();
            const std::unique_ptr<Archive> a = Archive::from_source(std::move(source));
            ASSERT_TRUE(a);
            ExtractOptions options;
            options.jobs = jobs;
            Status status = Status::ok;
            EXPECT_EQ(events_of(*a, box.root(), options, &status),
                      std::string(existing ? "" : "a/f: ok\n") + "a/f: ok\na/" + name +
                          "/inside.txt: ok\n");
            EXPECT_EQ(status, Status::ok);
            EXPECT_FALSE(held->timed_out()) << "the big entry was never read whole";
            // Long contents are compared by their size and a digest, so that
            // a failure stays readable.
            auto brief = [](std::map<std::string, std::string> tree) {
                for (auto& [path, content] : tree) {
                    if (content.size() > 64)
                        content = std::to_string(content.size()) + " bytes, hash " +
                                  std::to_string(std::hash<std::string>()(content));
                }
                return tree;
            };
            EXPECT_EQ(brief(box.tree()), brief({{"a/", ""},
                                                {"a/f", big},
                                                {"a/" + name + "/", ""},
                                                {"a/" + name + "/inside.txt", "below"}}));
        }
    }
}

// Reads at any offset of an entry: stored ones straight from the archive,
// compressed ones through seek points, with a cache of any size, from many
// threads at once.
TEST(Library, ReadsAtAnyOffset) {
    std::string text;
    for (uint64_t i = 0; text.size() < 3'500'000; ++i)
        text += "row " + std::to_string(i * 2654435761u % 1000003) + "\n";
    const std::string image = build_archive({compressed("c", text, 1), stored("s", text),
                                             raw_stream("short",
                                                        std::string("\x03"
                                                                    "ab",
                                                                    3),
                                                        10)});
    const std::unique_ptr<Archive> a = in_memory(image);
    Status status;
    const std::vector<Entry> entries = entries_of(*a, &status);
    ASSERT_EQ(entries.size(), 3u);
    const uint64_t mib = 1 << 20;
    struct Read {
        uint64_t offset;
        size_t size;
    };
    const Read reads[] = {{0, 100},
                          {1000, 5000},
                          {mib - 1, 2},
                          {mib, 1},
                          {mib - 50000, 100000},
                          {2 * mib + 7, 3 * 4096},
                          {text.size() - 1, 1},
                          {text.size() - 10, 100},
                          {text.size(), 10},
                          {text.size() + 5, 10},
                          {0, text.size()}};
    for (uint64_t cache : {uint64_t{64} << 20, uint64_t{0}}) {
        a->set_cache_size(cache);
        for (const Entry* e : {&entries[0], &entries[1]}) {
            for (const Read& r : reads) {
                SCOPED_TRACE(e->path + " at " + std::to_string(r.offset) + ", cache " +
                             std::to_string(cache));
                std::string got(r.size, '\0');
                size_t n = 99;
                EXPECT_EQ(a->read_at(*e, r.offset, &got[0], r.size, &n), Status::ok);
                const std::string want =
                    r.offset < text.size() ? text.substr(r.offset, r.size) : std::string();
                ASSERT_EQ(n, want.size());
                EXPECT_TRUE(got.substr(0, n) == want);
            }
        }
    }
    // A stream that ends early: the bytes it gave, then stream_short.
    char buffer[16];
    size_t n = 0;
    EXPECT_EQ(a->read_at(entries[2], 0, buffer, 10, &n), Status::stream_short);
    EXPECT_EQ(std::string(buffer, n), "ab");
    EXPECT_EQ(a->read_at(entries[2], 1, buffer, 1, &n), Status::ok);
    EXPECT_EQ(std::string(buffer, n), "b");
    EXPECT_EQ(a->read_at(entries[2], 5, buffer, 2, &n), Status::stream_short);
    EXPECT_EQ(n, 0u);

    // Many readers of one entry at once, from a fresh archive.
    const std::unique_ptr<Archive> fresh = in_memory(image);
    fresh->set_cache_size(4 << 20);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            uint64_t seed = 12345 + t;
            for (int i = 0; i < 200; ++i) {
                seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                const uint64_t offset = (seed >> 20) % text.size();
                std::string got(4096, '\0');
                size_t n = 0;
                if (fresh->read_at(entries[0], offset, &got[0], got.size(), &n) != Status::ok ||
                    got.substr(0, n) != text.substr(offset, 4096))
                    ++wrong;
            }
        });
    }
    for (std::thread& r : readers)
        r.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
