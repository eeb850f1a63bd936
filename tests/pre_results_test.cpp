// pre, end to end: what users and scripts rely on in its output and its exit
// status: every control byte of a name shown escaped, the worst status of
// all archives and members, both ends of a range in a pattern, a stream
// extracted as the file is, kept files as no failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "sandbox.h"
#include "texts.h"

namespace {

std::string text(size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "line " + std::to_string(i % 71) + "\n";
    t.resize(size);
    return t;
}

// Runs `args` (ended by the archive's name, or "-" for the pipe) on t.pre in
// `from_file` and through standard input in `from_pipe`: the same messages,
// listing, status and files. Returns the pipe's run.
RunResult same_from_a_pipe(const Sandbox& from_file, const Sandbox& from_pipe,
                           const std::vector<std::string>& args) {
    std::vector<std::string> file_args = args, pipe_args = args;
    file_args.push_back("t.pre");
    pipe_args.push_back("-");
    RunLimits piped;
    piped.stdin_from = from_pipe.path("t.pre");
    const RunResult want = pre(from_file, file_args);
    const RunResult got = pre(from_pipe, pipe_args, piped);
    std::string err = got.err, wanted = want.err;
    for (size_t at = 0; (at = err.find("pre: -: ", at)) != std::string::npos; at += 12)
        err.replace(at, 8, "pre: t.pre: ");
    if (Platform::is_windows()) {
        // Where a file stands at a directory's name, Windows gives its
        // reason by when the directory is looked at (the file there or not
        // yet): the same refusal, its words apart.
        const std::regex reason("(cannot create '[^'\n]*')[^\n]*");
        err = std::regex_replace(err, reason, "$1");
        wanted = std::regex_replace(wanted, reason, "$1");
    }
    EXPECT_EQ(err, wanted);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.status, want.status);
    EXPECT_TRUE(from_pipe.tree() == from_file.tree()) << "the trees differ";
    return got;
}

// The "path" member of each object of a JSON listing, from the line break
// before it, joined by ","; the rest of its fields left out.
std::string json_paths(const std::string& out) {
    std::string paths;
    for (size_t at = 0; (at = out.find("\n  {\"path\": ", at)) != std::string::npos;) {
        const size_t end = out.find("\", \"", at);
        paths += std::string(paths.empty() ? "" : ",") + out.substr(at, end + 1 - at);
        at = end;
    }
    return paths;
}

// Every control byte, inside a name and as its last byte, is shown as
// cat -v shows it in the listing, and as \u00XX in JSON.
TEST(PreResults, EveryControlByteInANameIsEscaped) {
    std::vector<int> controls;
    for (int c = 0x01; c <= 0x1F; ++c)
        controls.push_back(c);
    controls.push_back(0x7F);
    std::vector<TestEntry> entries;
    std::string listed, tested, json = "[";
    for (const int c : controls) {
        const std::string caret = {'^', static_cast<char>(c == 0x7F ? '?' : c + '@')};
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        for (const std::string& name :
             {"n" + std::string(1, char(c)) + "x", "n" + std::string(1, char(c))}) {
            entries.push_back(good_stored(name, "x"));
            const std::string shown = name.size() == 3 ? "n" + caret + "x" : "n" + caret;
            const std::string in_json =
                name.size() == 3 ? "n" + std::string(escaped) + "x" : "n" + std::string(escaped);
            char line[128];
            std::snprintf(line, sizeof line, "         1  Stored           1    0%%  %08x  %s\n",
                          crc_of("x"), shown.c_str());
            listed += line;
            tested += shown + ": ok\n";
            json += std::string(json.size() > 1 ? "," : "") + "\n  {\"path\": \"" + in_json + "\"";
        }
    }
    Sandbox box;
    box.put("t.pre", build_archive(entries));
    RunResult r = pre(box, {"list", "t.pre"});
    EXPECT_EQ(r.status, 0);
    const size_t head = r.out.find('\n', r.out.find('\n') + 1) + 1;
    const size_t tail = r.out.rfind("\n----------  ") + 1;
    ASSERT_GT(tail, head);
    EXPECT_EQ(r.out.substr(head, tail - head), listed);
    r = pre(box, {"list", "--json", "t.pre"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ("[" + json_paths(r.out), json);
    // The names in messages are shown so too.
    r = pre(box, {"test", "-v", "t.pre"});
    EXPECT_EQ(r.out, tested);
}

// In JSON a name's valid UTF-8 sequences stay whole, at either end of each
// range of lead and continuation bytes; each byte of an invalid one becomes
// the code point of its value.
TEST(PreResults, JsonKeepsEveryValidUtf8SequenceWhole) {
    const std::vector<std::string> valid = {
        "\xC2\x80",         "\xDF\xBF",         "\xE0\xA0\x80",     "\xE0\xBF\xBF",
        "\xE1\x80\x80",     "\xEC\xBF\xBF",     "\xED\x80\x80",     "\xED\x9F\xBF",
        "\xEE\x80\x80",     "\xEF\xBF\xBF",     "\xF0\x90\x80\x80", "\xF0\xBF\xBF\xBF",
        "\xF1\x80\x80\x80", "\xF3\xBF\xBF\xBF", "\xF4\x80\x80\x80", "\xF4\x8F\xBF\xBF"};
    const std::vector<std::string> invalid = {"\xC1\xBF",
                                              "\xE0\x9F\xBF",
                                              "\xED\xA0\x80",
                                              "\xF0\x8F\xBF\xBF",
                                              "\xF4\x90\x80\x80",
                                              "\xF5\x80\x80\x80",
                                              "\xE1\x80",
                                              "\x80",
                                              "\xFF"};
    std::vector<TestEntry> entries;
    std::string want;
    auto add = [&](const std::string& name, const std::string& in_json) {
        entries.push_back(good_stored(name, "x"));
        want += std::string(want.empty() ? "" : ",") + "\n  {\"path\": \"" + in_json + "\"";
    };
    for (const std::string& v : valid)
        add("v" + v, "v" + v);
    for (const std::string& bad : invalid) {
        std::string code_points;
        for (const unsigned char c : bad) {
            code_points += static_cast<char>(0xC0 | c >> 6);
            code_points += static_cast<char>(0x80 | (c & 0x3F));
        }
        add("i" + bad, "i" + code_points);
    }
    Sandbox box;
    box.put("t.pre", build_archive(entries));
    const RunResult r = pre(box, {"list", "--json", "t.pre"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json_paths(r.out), want);
}

// With several members or entries, the status is the worst of them all,
// whatever comes last.
TEST(PreResults, TheStatusIsTheWorstOfAll) {
    Sandbox box;
    box.put("good.pre", build_archive({good_stored("a", "A"), good_stored("b", "B")}));
    TestEntry wrong = good_stored("bad", "data");
    wrong.crc ^= 1;
    box.put("bad.pre", build_archive({wrong, good_stored("after", "fine")}));
    TestArchive cut;
    cut.entries = {good_stored("a", "A"), good_stored("b", "long enough to cut")};
    cut.truncate_to = build_archive(cut.entries).size() - 4;
    box.put("cut.pre", build_archive(cut));
    cut.entries[0] = wrong;
    cut.truncate_to = build_archive(cut.entries).size() - 4;
    box.put("badcut.pre", build_archive(cut));
    TestEntry short_stream = raw_stream("short",
                                        std::string("\x01"
                                                    "a",
                                                    2),
                                        10);
    box.put("short.pre", build_archive({short_stream, good_stored("fine", "F")}));
    box.put("unsafe.pre", build_archive({good_stored("../up", "x"), good_stored("fine", "F")}));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // A wrong CRC-32 makes the status 2, as damage does.
    const Case cases[] = {
        {{"test", "good.pre"}, 0},
        {{"test", "bad.pre"}, 2},
        {{"test", "-j", "1", "bad.pre"}, 2},
        {{"test", "-j", "4", "bad.pre"}, 2},
        {{"test", "bad.pre", "bad", "after"}, 2},
        {{"test", "bad.pre", "after", "bad"}, 2},
        {{"test", "good.pre", "zzz", "a"}, 1},
        {{"test", "good.pre", "a", "zzz"}, 1},
        // A member not found does not hide a wrong CRC-32 found beside it.
        {{"test", "bad.pre", "bad", "zzz"}, 2},
        {{"test", "-j", "1", "bad.pre", "zzz", "bad"}, 2},
        {{"test", "cut.pre"}, 2},
        {{"test", "badcut.pre"}, 2},
        {{"test", "-j", "1", "badcut.pre"}, 2},
        {{"test", "missing.pre"}, 2},
        {{"list", "cut.pre"}, 2},
        {{"extract", "-C", "out", "good.pre", "zzz", "a"}, 1},
        {{"extract", "-C", "out", "good.pre", "a", "zzz"}, 1},
        {{"extract", "-C", "out", "unsafe.pre"}, 1},
        {{"extract", "-C", "out", "-j", "1", "short.pre"}, 2},
        {{"cat", "good.pre", "zzz", "a"}, 1},
        {{"cat", "good.pre", "a", "zzz"}, 1},
        {{"cat", "short.pre", "short", "fine"}, 2},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        box.make_dir("out");
        const RunResult r = pre(box, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
    }
}

// A range in a set takes in both of its ends, and only what lies between.
TEST(PreResults, ARangeInASetIncludesBothEnds) {
    Sandbox box;
    box.put(
        "t.pre",
        build_archive({good_stored("a", "A"), good_stored("b", "B"), good_stored("c", "C"),
                       good_stored("d", "D"), good_stored("`", "`"), good_stored("-", "-"),
                       good_stored("x/b", "xb"), good_stored("x/c", "xc"), good_stored("[a", "[A"),
                       good_stored("x[y", "x[Y"), good_stored("]", "]")}));
    struct Case {
        const char* pattern;
        std::string out;
    };
    const Case cases[] = {{"[a-c]", "ABC"},
                          {"[b-d]", "BCD"},
                          {"[a-a]", "A"},
                          {"[!a-c]", "D`-xbxc]"},
                          {"[c-d]", "CD"},
                          {"x/[b-c]", "xbxc"},
                          {"[`-b]", "AB`"},
                          {"[a-cd]", "ABCD"},
                          // A "]" first in a set is one of its characters.
                          {"[]a]", "A]"},
                          {"[-a]", "A-"},
                          // A "[" that no "]" closes stands for itself.
                          {"[a", "[A"},
                          {"x[y", "x[Y"},
                          {"x[?", "x[Y"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const RunResult r = pre(box, {"cat", "t.pre", c.pattern});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Standard input (a pipe) extracts as the file does, whatever number of jobs
// is asked for: the same files, messages and status.
TEST(PreResults, ExtractingFromAPipeIsExtractingTheFile) {
    const std::vector<TestEntry> entries = {good_stored("a.txt", "first"),
                                            good_compressed("dir/big.txt", text(2 << 20)),
                                            good_stored("dir/sub/s", text(400000)),
                                            good_stored("a.txt", "second"),
                                            good_stored("../escape", "x"),
                                            good_stored("dir/big.txt/under", "x"),
                                            raw_stream("short",
                                                       std::string("\x03"
                                                                   "ab",
                                                                   3),
                                                       10),
                                            good_compressed("z/last", text(100000))};
    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{}, {"-j", "1"}, {"-j", "8"}}) {
        SCOPED_TRACE(jobs.empty() ? "default jobs" : "-j " + jobs[1]);
        Sandbox from_file, from_pipe;
        for (const Sandbox* box : {&from_file, &from_pipe}) {
            const_cast<Sandbox*>(box)->put("t.pre", build_archive(entries));
            const_cast<Sandbox*>(box)->make_dir("out");
        }
        std::vector<std::string> args = {"extract", "-C", "out"};
        args.insert(args.end(), jobs.begin(), jobs.end());
        const RunResult got = same_from_a_pipe(from_file, from_pipe, args);
        EXPECT_EQ(got.status, 2) << "the short stream kept bytes that are not what was packed";
        EXPECT_EQ(from_pipe.tree().size(), from_file.tree().size());
    }
}

// One archive of the table below: its entries, bytes from the end left out,
// a byte flipped in the data of the entry at a path, and the status.
struct StreamCase {
    const char* what;
    std::vector<TestEntry> entries;
    std::optional<size_t> cut;
    int status;
    const char* flip_in = nullptr;
    size_t flip_at = 0;
};

// Each case extracted from the file and through standard input, at every
// number of jobs: the same files, messages and status.
void expect_streams_as_files(const std::vector<StreamCase>& cases) {
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestArchive layout;
        layout.entries = c.entries;
        std::string image = build_archive(layout);
        if (c.cut)
            image.resize(image.size() - *c.cut);
        if (c.flip_in) {
            const std::string field = std::string(c.flip_in) + '\0';
            const size_t path = image.find(field);
            ASSERT_NE(path, std::string::npos);
            image[path + field.size() + c.flip_at] ^= 0x20;
        }
        for (const std::vector<std::string>& jobs :
             {std::vector<std::string>{}, {"-j", "1"}, {"-j", "3"}}) {
            SCOPED_TRACE(jobs.empty() ? "default jobs" : "-j " + jobs[1]);
            Sandbox from_file, from_pipe;
            for (Sandbox* box : {&from_file, &from_pipe}) {
                box->put("t.pre", image);
                box->put("out/over", "old");
            }
            std::vector<std::string> args = {"extract", "-v", "-C", "out"};
            args.insert(args.end(), jobs.begin(), jobs.end());
            const RunResult got = same_from_a_pipe(from_file, from_pipe, args);
            EXPECT_EQ(got.status, c.status) << got.err;
        }
    }
}

// The entries of a stream are read into memory and made by the workers, or,
// when too long to hold, on the reading thread once those before are in
// place: archives that fill what may be held many times over, long entries
// between short ones in one directory, names made twice and over a file
// that stands, a wrong CRC-32, damage inside a long entry and an end that
// comes short, each as from the file, at every number of jobs.
TEST(PreResults, AStreamOfManyAndOfLongEntriesIsExtractedAsTheFile) {
    std::vector<TestEntry> many;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "m/" + std::to_string(i % 3) + "/f" + std::to_string(i);
        many.push_back(i % 4 == 1 ? good_compressed(name, text(700000 + i))
                                  : good_stored(name, noise_of(1 << 20, 7u + i)));
    }
    std::vector<TestEntry> long_ones = {good_stored("d/a", "a"),
                                        good_stored("d/long", noise_of(5 << 20)),
                                        good_stored("d/b", "b"),
                                        good_compressed("d/long-packed", noise_of(9 << 20, 11u)),
                                        good_stored("d/a", "a again"),
                                        good_stored("over", "new"),
                                        good_compressed("d/c", text(3 << 20)),
                                        good_stored("d/long", "short now")};
    std::vector<TestEntry> wrong = long_ones;
    wrong[2].crc ^= 1;
    wrong[3].crc ^= 1;
    expect_streams_as_files({
        {"many", many, std::nullopt, 0},
        {"long ones", long_ones, std::nullopt, 0},
        {"wrong CRC-32s", wrong, std::nullopt, 2},
        {"cut in a long one", long_ones, size_t{(3 << 20) + 100}, 2},
        {"cut in many", many, size_t{(1 << 20) + 7}, 2},
        {"damage in a long compressed one", long_ones, std::nullopt, 2, "d/long-packed", 5 << 20},
    });
}

// Entries longer than all the data a stream may hold in flight, between
// short ones that wait behind them: whole, damaged inside and cut short.
TEST(PreResults, AStreamOfEntriesLongerThanItHoldsIsExtractedAsTheFile) {
    const std::vector<TestEntry> longer = {
        good_stored("e/a", "a"), good_stored("e/stored", noise_of(17 << 20, 5u)),
        good_stored("e/b", "b"), good_compressed("e/packed", text(17 << 20)),
        good_stored("e/c", text(70000))};
    expect_streams_as_files({
        {"whole", longer, std::nullopt, 0},
        {"cut in the last long one", longer, size_t{(1 << 20) + 70100}, 2},
        {"damage in one", longer, std::nullopt, 2, "e/stored", 16 << 20},
        {"damage in one held whole", longer, std::nullopt, 2, "e/packed", 1 << 20},
    });
}

// The names extracted go out on a thread of their own: in archive order,
// every one of them, before the message of an early end, through more
// blocks than it writes at once, to a pipe and to a file alike.
TEST(PreResults, TheNamesExtractedGoOutInOrderAndWholeBeforeAnEarlyEnd) {
    std::vector<TestEntry> entries;
    std::string names;
    for (int i = 0; i < 6000; ++i) {
        const std::string name =
            "dir" + std::to_string(i % 7) + "/a-longer-name-" + std::to_string(i);
        entries.push_back(good_stored(name, i % 2 ? "x" : ""));
        names += (Platform::is_windows()
                      ? "dir" + std::to_string(i % 7) + "\\a-longer-name-" + std::to_string(i)
                      : name) +
                 "\n";
    }
    entries.push_back(good_stored("last", text(5000)));
    TestArchive layout;
    layout.entries = entries;
    std::string image = build_archive(layout);
    image.resize(image.size() - 100);
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "to a file" : "to a pipe");
        Sandbox box;
        box.put("t.pre", image);
        box.put("listing", "");
        RunLimits limits;
        if (to_file)
            limits.stdout_to = box.path("listing");
        const RunResult r = pre(box, {"extract", "-v", "t.pre"}, limits);
        const std::string out = to_file ? read_file(box.path("listing")) : r.out;
        EXPECT_TRUE(out == names) << out.size() << " bytes of " << names.size();
        EXPECT_EQ(r.err.rfind("pre: t.pre: ", 0), 0u) << r.err;
        // The stretch of the cut entry, then where the archive ends.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_NE(r.err.find("the archive ends early"), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 2);
    }
}

// Files kept as asked are named, and are no failure.
TEST(PreResults, KeptFilesEndWithSuccess) {
    Sandbox box;
    box.put("t.pre", build_archive({good_stored("a", "new"), good_stored("d/b", "new b"),
                                    good_stored("c", "C")}));
    box.put("out/a", "old");
    box.put("out/d/b", "old b");
    RunResult r = pre(box, {"extract", "-k", "-C", "out", "t.pre"});
    EXPECT_EQ(r.err, "pre: t.pre: a: exists, kept as it is\npre: t.pre: " +
                         std::string(Platform::is_windows() ? "d\\b" : "d/b") +
                         ": exists, kept as it is\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(box.tree(),
              (std::map<std::string, std::string>{{"out/", ""}, {"out/c", "C"}, {"out/d/", ""}}));
    box.put("out/c", "C");
    r = pre(box, {"extract", "-k", "-C", "out", "t.pre", "a", "c"});
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
