// Two changes of one archive at once: the second waits for the first's lock
// and then works on its result, or with --no-wait fails at once; a writer
// that takes no lock and replaces the archive under an edit makes that edit
// give up. Each first editor holds its lock at a test pause point until the
// test lets it go, so that no timing decides what happens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "programs.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

const char kWaiting[] = "pre: t.pre: waiting for another change of this archive to end\n";

std::string text(size_t size, int seed = 0) {
    std::string t;
    for (int i = seed; t.size() < size; ++i)
        t += "row " + std::to_string(i % 53) + "\n";
    t.resize(size);
    return t;
}

std::string fixture() {
    return build_archive(std::vector<TestEntry>{
        good_stored("a.txt", "alpha"),
        good_compressed("dir/b.txt", text(4000)),
        good_stored("dir\\sub\\c", "c"),
        good_compressed("z\\last.txt", text(2500, 9)),
    });
}

void fill(Sandbox& box) {
    box.put("t.pre", fixture());
    box.put("new1.txt", "the first new file");
    box.put("new2.txt", text(3000, 4));
}

// pre in the sandbox with standard input and standard error as pipes of the
// test: it goes on from a pause point once its input is closed.
class Running {
  public:
    Running(const Sandbox& box, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}, std::vector<int> ignored = {}) {
        int in[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        ChildSetup setup;
        setup.dir = box.root();
        setup.in = in[0];
        setup.err = err[1];
        setup.env = env;
        setup.ignored_signals = std::move(ignored);
        std::vector<std::string> argv = {pre_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<Child>(argv, setup);
        close(in[0]);
        close(err[1]);
        feed_ = in[1];
        err_ = err[0];
    }
    ~Running() {
        if (feed_ >= 0)
            close(feed_);
        if (err_ >= 0)
            close(err_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Reads standard error until it holds `wanted`, or it ends, or 20 s pass.
    bool wait_for(const std::string& wanted) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (said_.find(wanted) == std::string::npos && err_ >= 0 &&
               std::chrono::steady_clock::now() < end) {
            struct pollfd p = {err_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) {
                close(err_);
                err_ = -1;
            } else {
                said_.append(buffer, static_cast<size_t>(n));
            }
        }
        return said_.find(wanted) != std::string::npos;
    }
    // Lets it go on from its pause.
    void go() {
        if (feed_ >= 0)
            close(feed_);
        feed_ = -1;
    }
    void signal(int sig) { child_->signal(sig); }
    // Lets it go and waits for its end: its status.
    int end() {
        go();
        wait_for(std::string(1, '\0'));  // all it says, to its end
        return child_ ? child_->wait(20) : -1;
    }
    const std::string& said() const { return said_; }

  private:
    std::unique_ptr<Child> child_;
    int feed_ = -1, err_ = -1;
    std::string said_;
};

struct Outcome {
    int first = -1, second = -1;
    std::string second_err;
    std::string archive;
};

// The two commands one after the other.
Outcome serial(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    Sandbox box;
    fill(box);
    Outcome o;
    o.first = pre(box, first).status;
    const RunResult r = pre(box, second);
    o.second = r.status;
    o.second_err = r.err;
    o.archive = read_file(box.path("t.pre"));
    return o;
}

struct Pair {
    std::vector<std::string> first, second;
    const char* pause;  // where the first holds the lock
};

const std::vector<std::string> kAdd1 = {"add", "-0", "t.pre", "new1.txt"};
const std::vector<std::string> kAdd2 = {"add", "t.pre", "new2.txt"};
const std::vector<std::string> kDelete1 = {"delete", "t.pre", "a.txt"};
const std::vector<std::string> kDelete2 = {"delete", "t.pre", "z/last.txt"};
const std::vector<std::string> kRename1 = {"rename", "t.pre", "a.txt", "r/a.txt"};
const std::vector<std::string> kRename2 = {"rename", "t.pre", "dir", "d2"};

bool temporary_left(const Sandbox& box) {
    for (const std::string& name : box.names()) {
        if (name.rfind(".quarnix-", 0) == 0)
            return true;
    }
    return false;
}

TEST(EditLock, ASecondChangeWaitsAndWorksOnTheFirstOnesResult) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pipes and POSIX processes";
    const std::vector<Pair> pairs = {
        {kAdd1, kAdd2, "opened"},
        {kAdd1, kAdd2, "entries_synced"},
        {kDelete1, kDelete2, "opened"},
        {kDelete1, kDelete2, "temporary_synced"},
        {kRename1, kRename2, "opened"},
        {kRename2, kRename1, "temporary_synced"},
        {kAdd2, kDelete1, "entries_written"},
        {kDelete1, kAdd2, "temporary_synced"},
        {kAdd1, kRename2, "opened"},
        {kRename1, kAdd1, "opened"},
        {kDelete1, kRename1, "opened"},  // the second finds nothing to rename
        {kRename2, kDelete2, "temporary_synced"},
    };
    // All at once, so that the second of each waits its one second together.
    std::vector<std::unique_ptr<Sandbox>> boxes;
    std::vector<std::unique_ptr<Running>> firsts, seconds;
    for (const Pair& p : pairs) {
        boxes.push_back(std::make_unique<Sandbox>());
        fill(*boxes.back());
        firsts.push_back(std::make_unique<Running>(
            *boxes.back(), p.first,
            std::vector<std::string>{"QUARNIX_TEST_PAUSE_AT=" + std::string(p.pause)}));
    }
    for (size_t k = 0; k < pairs.size(); ++k) {
        ASSERT_TRUE(firsts[k]->wait_for("pre: paused at " + std::string(pairs[k].pause) + "\n"))
            << k << ": " << firsts[k]->said();
        seconds.push_back(std::make_unique<Running>(*boxes[k], pairs[k].second));
    }
    for (size_t k = 0; k < pairs.size(); ++k)
        EXPECT_TRUE(seconds[k]->wait_for(kWaiting)) << k << ": " << seconds[k]->said();
    for (size_t k = 0; k < pairs.size(); ++k) {
        SCOPED_TRACE(pairs[k].first[0] + " then " + pairs[k].second[0] + " at " + pairs[k].pause);
        const Outcome want = serial(pairs[k].first, pairs[k].second);
        EXPECT_EQ(firsts[k]->end(), want.first) << firsts[k]->said();
        EXPECT_EQ(seconds[k]->end(), want.second);
        EXPECT_EQ(seconds[k]->said(), kWaiting + want.second_err);
        EXPECT_TRUE(read_file(boxes[k]->path("t.pre")) == want.archive);
        EXPECT_FALSE(temporary_left(*boxes[k]));
        EXPECT_EQ(pre(*boxes[k], {"test", "t.pre"}).status, 0);
    }
}

TEST(EditLock, NoWaitFailsAtOnceAndChangesNothing) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pipes and POSIX processes";
    for (const auto& second :
         {std::vector<std::string>{"add", "--no-wait", "t.pre", "new2.txt"},
          std::vector<std::string>{"delete", "--no-wait", "t.pre", "a.txt"},
          std::vector<std::string>{"rename", "--no-wait", "t.pre", "a.txt", "b"}}) {
        SCOPED_TRACE(second[0]);
        Sandbox box;
        fill(box);
        Running first(box, kAdd1, {"QUARNIX_TEST_PAUSE_AT=opened"});
        ASSERT_TRUE(first.wait_for("pre: paused at opened\n")) << first.said();
        const RunResult r = pre(box, second);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "pre: t.pre: another change of this archive is under way (--no-wait); not "
                  "changed\n");
        EXPECT_TRUE(read_file(box.path("t.pre")) == fixture());
        EXPECT_EQ(first.end(), 0) << first.said();
        EXPECT_TRUE(read_file(box.path("t.pre")) == serial(kAdd1, {"list", "t.pre"}).archive);
    }
}

// Two adds that each make the same missing archive: the one that names it
// second makes its edit again on what the first made, waiting for the lock
// of any change of it under way, and never over a file that is no archive.
TEST(EditLock, TwoAddsThatMakeOneArchiveGiveTheResultOfOneAfterTheOther) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pipes and POSIX processes";
    const std::vector<std::string> make1 = {"add", "-v", "-0", "n.pre", "new1.txt"};
    const std::vector<std::string> make2 = {"add", "n.pre", "new2.txt", "new1.txt"};
    const std::vector<std::string> edit = {"add", "n.pre", "t.pre"};
    const auto one_after_other = [&](const std::vector<std::vector<std::string>>& runs) {
        Sandbox box;
        fill(box);
        for (const auto& run : runs)
            EXPECT_EQ(pre(box, run).status, 0);
        return read_file(box.path("n.pre"));
    };
    for (const char* pause : {"opened", "temporary_synced"}) {
        SCOPED_TRACE(pause);
        Sandbox box;
        fill(box);
        Running late(box, make1, {"QUARNIX_TEST_PAUSE_AT=" + std::string(pause)});
        ASSERT_TRUE(late.wait_for("pre: paused at " + std::string(pause) + "\n")) << late.said();
        EXPECT_EQ(pre(box, make2).status, 0);
        EXPECT_EQ(late.end(), 0) << late.said();
        // What -v said of the first attempt is said anew only where it differs.
        const std::string paused = "pre: paused at " + std::string(pause) + "\n";
        EXPECT_EQ(late.said(), std::string(pause) == "opened"
                                   ? paused + "add new1.txt\n" + paused + "replace new1.txt\n"
                                   : "add new1.txt\n" + paused + "replace new1.txt\n" + paused);
        EXPECT_TRUE(read_file(box.path("n.pre")) == one_after_other({make2, make1}));
        EXPECT_FALSE(temporary_left(box));
        EXPECT_EQ(pre(box, {"test", "n.pre"}).status, 0);
    }
    {
        // Of several files, the second time only those whose change differs
        // are said: each once, none repeated, none missing.
        Sandbox box;
        fill(box);
        box.put("new3.txt", "the third");
        const std::vector<std::string> three = {"add",      "-v",       "n.pre",
                                                "new1.txt", "new2.txt", "new3.txt"};
        const std::vector<std::string> second = {"add", "n.pre", "new2.txt"};
        Running late(box, three, {"QUARNIX_TEST_PAUSE_AT=opened"});
        ASSERT_TRUE(late.wait_for("pre: paused at opened\n")) << late.said();
        EXPECT_EQ(pre(box, second).status, 0);
        EXPECT_EQ(late.end(), 0) << late.said();
        EXPECT_EQ(late.said(),
                  "pre: paused at opened\nadd new1.txt\nadd new2.txt\nadd new3.txt\n"
                  "pre: paused at opened\nreplace new2.txt\n");
        Sandbox serial_box;
        fill(serial_box);
        serial_box.put("new3.txt", "the third");
        EXPECT_EQ(pre(serial_box, second).status, 0);
        EXPECT_EQ(pre(serial_box, three).status, 0);
        EXPECT_TRUE(read_file(box.path("n.pre")) == read_file(serial_box.path("n.pre")));
    }
    {
        // The archive made meanwhile is under another change: the add waits
        // for it, and then adds to its result.
        Sandbox box;
        fill(box);
        Running late(box, make1, {"QUARNIX_TEST_PAUSE_AT=temporary_synced"});
        ASSERT_TRUE(late.wait_for("pre: paused at temporary_synced\n")) << late.said();
        EXPECT_EQ(pre(box, make2).status, 0);
        Running holder(box, edit, {"QUARNIX_TEST_PAUSE_AT=opened"});
        ASSERT_TRUE(holder.wait_for("pre: paused at opened\n")) << holder.said();
        late.go();
        EXPECT_TRUE(
            late.wait_for("pre: n.pre: waiting for another change of this archive to end\n"))
            << late.said();
        EXPECT_EQ(holder.end(), 0) << holder.said();
        EXPECT_EQ(late.end(), 0) << late.said();
        EXPECT_TRUE(read_file(box.path("n.pre")) == one_after_other({make2, edit, make1}));
    }
    {
        // What appears meanwhile and is no archive is never replaced.
        Sandbox box;
        fill(box);
        Running late(box, make1, {"QUARNIX_TEST_PAUSE_AT=opened"});
        ASSERT_TRUE(late.wait_for("pre: paused at opened\n")) << late.said();
        box.put("n.pre", "a letter, not an archive\n");
        EXPECT_EQ(late.end(), 2);
        EXPECT_EQ(late.said(),
                  "pre: paused at opened\nadd new1.txt\npre: n.pre: not a PRE archive\n");
        EXPECT_EQ(read_file(box.path("n.pre")), "a letter, not an archive\n");
        EXPECT_FALSE(temporary_left(box));
    }
}

// prepack over the same name, or a copy, takes no lock: what it put there is
// kept, and the edit that read the old archive says so and ends with 2.
TEST(EditLock, AnArchiveReplacedUnderAnEditIsKeptAndTheEditGivesUp) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pipes and POSIX processes";
    const std::string other = build_archive(std::vector<TestEntry>{good_stored("other", "x")});
    struct Case {
        std::vector<std::string> edit;
        const char* pause;
        bool in_place;  // the other writer changes the file itself
    };
    for (const Case& c : {Case{kDelete1, "temporary_synced", false}, Case{kAdd1, "opened", false},
                          Case{kAdd2, "entries_written", false}, Case{kRename1, "opened", true},
                          Case{kAdd2, "opened", true}}) {
        SCOPED_TRACE(c.edit[0] + " at " + c.pause);
        Sandbox box;
        fill(box);
        Running edit(box, c.edit, {"QUARNIX_TEST_PAUSE_AT=" + std::string(c.pause)});
        ASSERT_TRUE(edit.wait_for(std::string("pre: paused at ") + c.pause + "\n")) << edit.said();
        std::string left = other;
        if (c.in_place) {
            left = fixture() + "tail";
            FILE* f = std::fopen(box.path("t.pre").c_str(), "ab");
            ASSERT_TRUE(f);
            std::fputs("tail", f);
            std::fclose(f);
        } else {
            box.put("copy", other);
            ASSERT_EQ(std::rename(box.path("copy").c_str(), box.path("t.pre").c_str()), 0);
        }
        EXPECT_EQ(edit.end(), 2);
        EXPECT_EQ(edit.said(), "pre: paused at " + std::string(c.pause) +
                                   "\npre: t.pre: changed by another program during the edit, "
                                   "which is abandoned; left as that program made it\n");
        EXPECT_TRUE(read_file(box.path("t.pre")) == left);
        EXPECT_FALSE(temporary_left(box));
    }
}

// Readers take no lock: beside an append whose entries are written past the
// end, and then made durable, they see the archive as it was, whole.
TEST(EditLock, AReaderBesideAnAppendSeesTheOldArchiveWhole) {
    if (Platform::is_windows())
        GTEST_SKIP() << "pipes and POSIX processes";
    const RunResult listed = [] {
        Sandbox box;
        fill(box);
        return pre(box, {"list", "t.pre"});
    }();
    for (const char* step : {"entries_written", "entries_synced"}) {
        SCOPED_TRACE(step);
        Sandbox box;
        fill(box);
        Running add(box, kAdd2, {"QUARNIX_TEST_PAUSE_AT=" + std::string(step)});
        ASSERT_TRUE(add.wait_for("pre: paused at " + std::string(step) + "\n")) << add.said();
        const RunResult tested = pre(box, {"test", "t.pre"});
        EXPECT_EQ(tested.status, 0) << tested.err;
        EXPECT_EQ(tested.err, "");
        const RunResult now = pre(box, {"list", "t.pre"});
        EXPECT_EQ(now.out, listed.out);
        EXPECT_EQ(now.status, 0) << now.err;
        EXPECT_EQ(add.end(), 0) << add.said();
        EXPECT_EQ(pre(box, {"test", "t.pre"}).status, 0);
    }
}

// nohup: a hangup ignored when the edit starts stays ignored through the
// rewrite, which then ends as it would have.
TEST(EditLock, AnIgnoredHangupStaysIgnored) {
    if (Platform::is_windows())
        GTEST_SKIP() << "POSIX signals";
    Sandbox box;
    fill(box);
    Running edit(box, kDelete1, {"QUARNIX_TEST_PAUSE_AT=temporary_synced"}, {SIGHUP});
    ASSERT_TRUE(edit.wait_for("pre: paused at temporary_synced\n")) << edit.said();
    edit.signal(SIGHUP);
    EXPECT_EQ(edit.end(), 0) << edit.said();
    EXPECT_TRUE(read_file(box.path("t.pre")) == serial(kDelete1, {"list", "t.pre"}).archive);
    EXPECT_FALSE(temporary_left(box));
}

}  // namespace
