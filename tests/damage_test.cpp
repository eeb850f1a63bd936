// pre against damaged archives, end to end: what is checked, what comes back,
// and which lines name what could not. Every case runs from the file and from
// standard input with the same expectations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "quarnix/crc32.h"
#include "sandbox.h"

namespace {

using Tree = std::map<std::string, std::string>;

std::string pre_program() {
    const char* exe = std::getenv("QUARNIX_PRE_EXE");
    return exe && *exe ? exe : PRE_BIN;
}

uint32_t crc_of(const std::string& data) {
    return quarnix::crc32_update(0, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size());
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

std::string text(size_t size, int seed) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "entry " + std::to_string(seed) + " row " + std::to_string(i % 97) + "\n";
    t.resize(size);
    return t;
}

// Runs `args` with the archive named `name` ("t.pre"), or with "-" in its
// place and the archive on standard input.
RunResult run_pre(const Sandbox& box, std::vector<std::string> args, bool from_pipe) {
    RunLimits limits;
    if (from_pipe) {
        limits.stdin_from = box.path("t.pre");
        for (std::string& a : args) {
            if (a == "t.pre")
                a = "-";
        }
    }
    return box.run_tool(pre_program(), args, limits);
}

// The name the messages give the archive.
std::string shown_name(bool from_pipe) {
    return from_pipe ? "-" : "t.pre";
}

TEST(Damage, AWrongCrcIsNamedByEachCommandAndTheBytesStay) {
    const std::string good = text(3000, 1), bad = text(2000, 2);
    std::vector<TestEntry> entries = with_true_crcs(
        {stored("ok", "fine"), compressed("d/bad", bad), compressed("d/good", good)});
    entries[1].crc ^= 1;
    const std::string image = build_archive(entries);
    for (bool from_pipe : {false, true}) {
        SCOPED_TRACE(from_pipe ? "from a pipe" : "from the file");
        const std::string line = "pre: " + shown_name(from_pipe) +
                                 ": d/bad: wrong CRC-32 (stored " + hex(crc_of(bad) ^ 1) +
                                 ", computed " + hex(crc_of(bad)) + ")\n";
        {
            Sandbox box;
            box.put("t.pre", image);
            box.make_dir("out");
            const RunResult r = run_pre(box, {"extract", "-C", "out", "t.pre"}, from_pipe);
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(box.tree(), (Tree{{"out/", ""},
                                        {"out/d/", ""},
                                        {"out/d/bad", bad},
                                        {"out/d/good", good},
                                        {"out/ok", "fine"}}));
        }
        {
            Sandbox box;
            box.put("t.pre", image);
            RunResult r = run_pre(box, {"cat", "t.pre", "d"}, from_pipe);
            EXPECT_EQ(r.out, bad + good) << "every byte goes out, then the line names them";
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
            r = run_pre(box, {"test", "t.pre"}, from_pipe);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, line);
            EXPECT_EQ(r.status, 2);
        }
    }
}

}  // namespace
