// The library's cancel flag, set at chosen points: from a report, from a
// source when a read passes a chosen byte, from a stream that stops. The
// extraction and the writer return cancelled; entries reported until then
// are in place and whole, and nothing else is left: no file cut short, no
// temporary file.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "codec/lzss_block.h"
#include "programs.h"
#include "quarnix/quarnix.h"
#include "sandbox.h"
#include "texts.h"

using namespace quarnix;

namespace {

using Tree = std::map<std::string, std::string>;

// The entry with the CRC-32 of its content, as every reader checks it.
TestEntry checked(TestEntry e, const std::string& content) {
    e.crc = crc_of(content);
    return e;
}

std::string slashed(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

// The files (not directories) of `tree`, and whether any name is a
// temporary file's.
Tree files_of(const Tree& tree, bool* temporary) {
    Tree files;
    *temporary = false;
    for (const auto& [name, content] : tree) {
        if (name.find(".quarnix-") != std::string::npos)
            *temporary = true;
        if (name.empty() || name.back() != '/')
            files[name] = content;
    }
    return files;
}

// Reads of a memory archive; the first read that reaches past `trip_at`
// sets `flag`, as a stop would while that byte is read.
class TrippingSource : public Source {
  public:
    TrippingSource(const std::string& bytes, uint64_t trip_at, std::atomic<bool>* flag)
        : bytes_(bytes), trip_at_(trip_at), flag_(flag) {}
    uint64_t length() const override { return bytes_.size(); }
    size_t read_at(uint64_t offset, unsigned char* buffer, size_t size) const override {
        if (offset >= bytes_.size())
            return 0;
        const size_t n = bytes_.size() - offset < size ? bytes_.size() - offset : size;
        if (offset + n > trip_at_)
            flag_->store(true);
        std::memcpy(buffer, bytes_.data() + offset, n);
        return n;
    }

  private:
    const std::string& bytes_;
    uint64_t trip_at_;
    std::atomic<bool>* flag_;
};

struct Outcome {
    Status status = Status::ok;
    std::vector<std::string> reported;  // "path: status"
    Tree files;                         // what is left below the root
    bool temporary = false;             // a temporary file is left
    bool ended = false;                 // on_end was called
};

Outcome extract_with(const Archive& archive, const Sandbox& box, int jobs, std::atomic<bool>* flag,
                     size_t cancel_after_reports = SIZE_MAX) {
    Outcome out;
    ExtractOptions options;
    options.jobs = jobs;
    options.cancel = flag;
    options.on_entry = [&](const Entry& entry, const EntryResult& result) {
        out.reported.push_back(entry.path + ": " + status_text(result.status));
        if (out.reported.size() == cancel_after_reports)
            flag->store(true);
    };
    options.on_end = [&](Status, uint64_t) { out.ended = true; };
    out.status = extract(archive, box.root(), options);
    out.files = files_of(box.tree(), &out.temporary);
    return out;
}

// Every entry reported is in place, whole and ok; nothing else stands.
void expect_only_reported(const Outcome& out, const std::map<std::string, std::string>& data) {
    Tree expected;
    for (const std::string& line : out.reported) {
        const std::string path = line.substr(0, line.find(": "));
        EXPECT_EQ(line, path + ": ok");
        expected[slashed(path)] = data.at(path);
    }
    EXPECT_EQ(out.files, expected);
    EXPECT_FALSE(out.temporary);
    EXPECT_FALSE(out.ended);
}

std::vector<TestEntry> mixed_entries(std::map<std::string, std::string>* data) {
    std::vector<TestEntry> entries;
    auto add = [&](TestEntry e, const std::string& content) {
        (*data)[e.path] = content;
        entries.push_back(checked(std::move(e), content));
    };
    add(stored("d1/a", "alpha"), "alpha");
    add(compressed("d1/b", rows_of(3000)), rows_of(3000));
    add(stored("d2/c", noise_of(2 << 20)), noise_of(2 << 20));
    add(compressed("d2/d", rows_of(3 << 20, 1), 1), rows_of(3 << 20, 1));
    for (int i = 0; i < 8; ++i) {
        const std::string path = "d" + std::to_string(3 + i % 3) + "\\e" + std::to_string(i);
        add(stored(path, "e" + std::to_string(i)), "e" + std::to_string(i));
    }
    return entries;
}

// Set from a report: the walk ends there; with one job exactly the entries
// reported so far stand, with more also those already confirmed, each
// reported too.
TEST(Cancel, FromAReportTheEntriesReportedStayAndNothingElse) {
    std::map<std::string, std::string> data;
    const std::string image = build_archive(mixed_entries(&data));
    for (int jobs : {1, 4}) {
        for (size_t after : {size_t{1}, size_t{2}, size_t{5}}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", after " + std::to_string(after));
            Sandbox box;
            std::atomic<bool> flag{false};
            const auto archive = Archive::from_memory(image.data(), image.size());
            const Outcome out = extract_with(*archive, box, jobs, &flag, after);
            EXPECT_EQ(out.status, Status::cancelled);
            expect_only_reported(out, data);
            if (jobs == 1) {
                EXPECT_EQ(out.reported.size(), after);
            } else {
                EXPECT_GE(out.reported.size(), after);
            }
        }
    }
}

// The walk ends at the next entry: none is looked at after the cancel, so
// that a stop of a selective extraction does not walk the rest.
TEST(Cancel, NoEntryIsLookedAtAfterTheCancel) {
    std::map<std::string, std::string> data;
    const std::string image = build_archive(mixed_entries(&data));
    Sandbox box;
    std::atomic<bool> flag{false};
    const auto archive = Archive::from_memory(image.data(), image.size());
    ExtractOptions options;
    options.jobs = 1;
    options.cancel = &flag;
    int looked_at = 0;
    options.select = [&](const Entry& entry) {
        ++looked_at;
        return entry.path == "d1/a";
    };
    options.on_entry = [&](const Entry&, const EntryResult&) { flag.store(true); };
    EXPECT_EQ(extract(*archive, box.root(), options), Status::cancelled);
    EXPECT_EQ(looked_at, 1);
}

TEST(Cancel, SetBeforehandNothingIsMade) {
    std::map<std::string, std::string> data;
    const std::string image = build_archive(mixed_entries(&data));
    for (int jobs : {1, 4}) {
        Sandbox box;
        std::atomic<bool> flag{true};
        const auto archive = Archive::from_memory(image.data(), image.size());
        const Outcome out = extract_with(*archive, box, jobs, &flag);
        EXPECT_EQ(out.status, Status::cancelled);
        EXPECT_TRUE(out.reported.empty());
        EXPECT_TRUE(box.tree().empty());
    }
}

// Set while an entry's data is read, half way through it: that entry is
// not left, neither under its name nor under a temporary one, and what
// stood at its name stays as it was.
TEST(Cancel, InTheMiddleOfAnEntryItIsNotLeftCutShort) {
    struct Case {
        const char* name;
        TestEntry big;
        std::string content;
        bool existing;  // a file stands at its name: it is written under a temporary name
    };
    const std::vector<Case> cases = {
        {"stored", stored("big", noise_of(3 << 20)), noise_of(3 << 20), false},
        {"compressed", compressed("big", rows_of(3 << 20), 1), rows_of(3 << 20), false},
        {"compressed, written while decoded", compressed("big", rows_of(12 << 20), 1),
         rows_of(12 << 20), false},
        {"replacing a file", stored("big", noise_of(3 << 20)), noise_of(3 << 20), true},
    };
    for (const Case& c : cases) {
        const std::vector<TestEntry> entries = {checked(stored("first", "one"), "one"),
                                                checked(c.big, c.content),
                                                checked(stored("after", "two"), "two")};
        const std::string image = build_archive(entries);
        TestArchive layout;
        layout.entries = entries;
        const uint64_t big_at = entry_offsets(layout)[1];
        const uint64_t data_size = c.big.data.size();
        const uint64_t trip_at = big_at + 16 + 4 + data_size / 2;
        const std::map<std::string, std::string> data = {
            {"first", "one"}, {"big", c.content}, {"after", "two"}};
        for (int jobs : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", jobs " + std::to_string(jobs));
            Sandbox box;
            if (c.existing)
                box.put("big", "what stood there");
            std::atomic<bool> flag{false};
            const auto archive =
                Archive::from_source(std::make_unique<TrippingSource>(image, trip_at, &flag));
            const Outcome out = extract_with(*archive, box, jobs, &flag);
            EXPECT_EQ(out.status, Status::cancelled);
            EXPECT_TRUE(flag.load());
            expect_only_reported(out, data);
            EXPECT_EQ(read_file(box.path("big")), c.existing ? "what stood there" : "");
            if (jobs == 1) {
                EXPECT_EQ(out.reported, std::vector<std::string>{"first: ok"});
            }
        }
    }
}

// From a stream, a stop makes the read fail (a pipe's read ends at a stop):
// that is the cancel, not a damaged archive, and nothing names it so.
TEST(Cancel, AStreamReadThatEndsAtTheCancelIsNoFailure) {
    const std::vector<TestEntry> entries = {
        checked(stored("first", "one"), "one"),
        checked(stored("big", noise_of(3 << 20)), noise_of(3 << 20)),
        checked(stored("after", "two"), "two")};
    const std::string image = build_archive(entries);
    const std::map<std::string, std::string> data = {
        {"first", "one"}, {"big", noise_of(3 << 20)}, {"after", "two"}};
    TestArchive layout;
    layout.entries = entries;
    const std::vector<uint32_t> offsets = entry_offsets(layout);
    // In the middle of big's data, and just before after's header.
    for (const uint64_t stop_at : {uint64_t{offsets[1]} + (1 << 20), uint64_t{offsets[2]} + 5}) {
        SCOPED_TRACE(stop_at);
        Sandbox box;
        std::atomic<bool> flag{false};
        uint64_t given = 0;
        const auto archive = Archive::from_reader([&](unsigned char* buffer, size_t size) {
            if (given >= stop_at) {
                flag.store(true);
                return size_t{0};
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, stop_at - given));
            std::memcpy(buffer, image.data() + given, n);
            given += n;
            return n;
        });
        const Outcome out = extract_with(*archive, box, 1, &flag);
        EXPECT_EQ(out.status, Status::cancelled);
        expect_only_reported(out, data);
        std::vector<std::string> expected = {"first: ok"};
        if (stop_at > offsets[2])
            expected.push_back("big: ok");
        EXPECT_EQ(out.reported, expected);
    }
}

// A block being encoded sees the cancel too, so that a stop waits for no
// block to end: it gives no items; unset, the block is encoded as ever.
TEST(Cancel, AnEncodingBlockSeesTheCancel) {
    const std::string block = rows_of(kLzssBlock);
    std::string image(kLzssHistory, ' ');
    image += block;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        LzssScratch scratch;
        LzssItems plain, unset, cancelled;
        const std::atomic<bool> off{false}, on{true};
        ASSERT_TRUE(lzss_encode_block(bytes, block.size(), 0, level, &plain, &scratch));
        ASSERT_TRUE(lzss_encode_block(bytes, block.size(), 0, level, &unset, &scratch, &off));
        EXPECT_EQ(unset.payload, plain.payload);
        EXPECT_EQ(unset.flags, plain.flags);
        EXPECT_FALSE(lzss_encode_block(bytes, block.size(), 0, level, &cancelled, &scratch, &on));
        EXPECT_EQ(cancelled.count, 0u);
        EXPECT_TRUE(cancelled.payload.empty());
    }
}

struct WriteOutcome {
    Status status = Status::ok;
    std::vector<std::string> written;
};

// Packs the files of `box`'s "src" to `archive` (a path below the root, or
// empty: a stream to `stream_out`), setting `flag` after `after` entries.
WriteOutcome write_with(const Sandbox& box, const std::vector<std::string>& names,
                        const std::string& archive, int jobs, std::atomic<bool>* flag, size_t after,
                        std::string* stream_out = nullptr) {
    WriteOutcome out;
    WriteOptions options;
    options.level = 1;
    options.jobs = jobs;
    options.cancel = flag;
    options.on_entry = [&](const std::string& path, uint64_t, uint64_t) {
        out.written.push_back(path);
        if (out.written.size() == after)
            flag->store(true);
    };
    std::unique_ptr<Writer> writer;
    if (stream_out) {
        writer = Writer::to_stream(
            [&](const unsigned char* data, size_t size) {
                stream_out->append(reinterpret_cast<const char*>(data), size);
                // The stream stops as a pipe does at a stop.
                flag->store(true);
                return false;
            },
            box.path("tmp"), options);
    } else {
        writer = Writer::create(box.path(archive), options);
    }
    EXPECT_TRUE(writer);
    for (const std::string& name : names)
        EXPECT_EQ(writer->add_file(name, box.path("src/" + name)), Status::ok);
    out.status = writer->finish();
    return out;
}

// Set from a report of the writer: finish() returns cancelled, the archive
// that stood at its path stays, and no temporary file is left.
TEST(Cancel, TheWriterLeavesNoArchiveAndNoTemporaryFile) {
    const std::vector<std::string> names = {"a", "b", "big", "c"};
    for (int jobs : {1, 4}) {
        for (size_t after : {size_t{0}, size_t{1}, size_t{2}}) {
            SCOPED_TRACE("jobs " + std::to_string(jobs) + ", after " + std::to_string(after));
            Sandbox box;
            box.put("src/a", "alpha");
            box.put("src/b", rows_of(5000));
            box.put("src/big", noise_of(6 << 20));
            box.put("src/c", "gamma");
            box.put("out.pre", "the archive before");
            std::atomic<bool> flag{after == 0};
            const WriteOutcome out = write_with(box, names, "out.pre", jobs, &flag, after);
            EXPECT_EQ(out.status, Status::cancelled);
            EXPECT_EQ(out.written.size(), after);
            EXPECT_EQ(box.tree(), (Tree{{"src/", ""}})) << "something besides the inputs is left";
        }
    }
}

TEST(Cancel, AStreamThatStopsLeavesNoTemporaryFile) {
    Sandbox box;
    box.put("src/a", "alpha");
    box.put("src/big", noise_of(3 << 20));
    box.make_dir("tmp");
    std::atomic<bool> flag{false};
    std::string stream;
    const WriteOutcome out = write_with(box, {"a", "big"}, "", 2, &flag, SIZE_MAX, &stream);
    EXPECT_EQ(out.status, Status::cancelled);
    EXPECT_EQ(stream.size(), size_t{1} << 20);  // the first window, then no more
    EXPECT_EQ(box.tree(), (Tree{{"src/", ""}, {"tmp/", ""}}));
}

}  // namespace
