// pre create and pre add take paths as tar takes them: each kept as given,
// a leading "/" taken off with one line, ".." refused with its reason; what
// an archive cannot hold counted in one line at the end, named with -v.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// A tree with what an archive holds and what it cannot: a link, a FIFO, an
// empty folder, and a name with ":".
void lay_out(Sandbox& box) {
    box.put("src/a.txt", "alpha");
    box.put("src/sub/b.txt", "beta");
    box.put("src/x:y", "colon");
    box.make_dir("src/empty");
    // The target is relative to the link, so it leads to src/a.txt, which exists: the link is
    // skipped for being a link, not for being broken.
    fs::create_symlink("a.txt", box.path("src/link"));
    ASSERT_EQ(mkfifo(box.path("src/fifo").c_str(), 0600), 0);
}

// The paths an archive holds, one a line as pre list -1 gives them.
std::vector<std::string> names_in(const Sandbox& box, const std::string& archive) {
    // An archive without entries prints nothing and gives an empty vector, as the "-v names it"
    // case expects.
    const RunResult r = pre(box, {"list", "-1", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        names.push_back(line);
    return names;
}

// The whole of what create and add say of src as lay_out makes it. The path with ":" is counted on
// a line of its own because it is stored: src/x:y is among the names, while the link, the FIFO and
// the empty folder are not.
const char kUnstored[] =
    "pre: not stored (an archive holds regular files only): 1 symbolic link, 1 special file, 1 "
    "empty directory (-v names them)\n"
    "pre: 1 path holds \":\", which an extraction on Windows refuses\n";

TEST(PreCreate, PathsAreKeptAsTarKeepsThem) {
    if (Platform::is_windows())
        GTEST_SKIP() << "links, FIFOs and \":\" are POSIX ones";
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "create"; the archive is x.pre
        std::vector<std::string> names;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"one DIR is kept under its name",
         {"x.pre", "src"},
         {"src/a.txt", "src/sub/b.txt", "src/x:y"},
         kUnstored,
         0},
        {"-C DIR . stores what is below DIR",
         {"-C", "src", "x.pre", "."},
         {"a.txt", "sub/b.txt", "x:y"},
         kUnstored,
         0},
        {"a directory and a file, each as given",
         {"x.pre", "src/sub", "src/a.txt"},
         {"src/sub/b.txt", "src/a.txt"},
         "",
         0},
        {"-q says nothing of what is not stored",
         {"-q", "x.pre", "src"},
         {"src/a.txt", "src/sub/b.txt", "src/x:y"},
         "",
         0},
        {"--exclude leaves the colon out of the count",
         {"x.pre", "src/sub", "src/x:y", "--exclude", "x:y"},
         {"src/sub/b.txt"},
         "",
         0},
        {"an empty directory named alone",
         {"x.pre", "src/empty", "src/a.txt"},
         {"src/a.txt"},
         "pre: not stored (an archive holds regular files only): 1 empty directory (-v names "
         "them)\n",
         0},
        {"a leading / is taken off with one line",
         {"x.pre", "ROOT/src/a.txt", "ROOT/src/sub"},
         {"ROOT/src/a.txt", "ROOT/src/sub/b.txt"},
         "pre: removing leading '/' from member names\n",
         0},
        {"-q quiets that line too", {"-q", "x.pre", "ROOT/src/a.txt"}, {"ROOT/src/a.txt"}, "", 0},
        {"a FIFO named on the command line is counted",
         {"x.pre", "src/fifo", "src/a.txt"},
         {"src/a.txt"},
         "pre: not stored (an archive holds regular files only): 1 special file (-v names them)\n",
         0},
        {"-v names it",
         {"-v", "x.pre", "src/fifo"},
         {},
         "pre: src/fifo: not a regular file, skipped\n"
         "pre: not stored (an archive holds regular files only): 1 special file\n",
         0},
        {"the archive itself is named as given, not its temporary file",
         {"src/x.pre", "src/sub", "src"},
         {"src/sub/b.txt", "src/a.txt", "src/x:y"},
         std::string("pre: src/x.pre: the archive itself, not packed into itself\n") + kUnstored,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox box;
        lay_out(box);
        std::vector<std::string> args = {"create"};
        std::string archive = "x.pre";
        for (std::string arg : c.args) {
            // ROOT stands for the sandbox's absolute path, known only at run time. Just the four
            // letters are replaced: with a root of /tmp/s, "ROOT/src/a.txt" becomes
            // "/tmp/s/src/a.txt".
            if (arg.rfind("ROOT", 0) == 0)
                arg.replace(0, 4, box.root());
            // The argument with ".pre" in it is the archive, wherever the options put it. The same
            // word then goes to names_in, so "-C src" must leave x.pre where it was and move only
            // the paths.
            if (arg.find(".pre") != std::string::npos)
                archive = arg;
            args.push_back(arg);
        }
        const RunResult r = pre(box, args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        std::vector<std::string> names = c.names;
        for (std::string& name : names) {
            // The expected name has no leading "/": the five characters "ROOT/" become the root
            // without its first character and a "/", which gives "tmp/s/src/a.txt" for a root of
            // /tmp/s.
            if (name.rfind("ROOT/", 0) == 0)
                name.replace(0, 5, box.root().substr(1) + "/");
        }
        EXPECT_EQ(names_in(box, archive), names);
    }
}

TEST(PreCreate, ParentComponentsAreRefusedWithTheReason) {
    // The second path leads back into src to a file that exists, and it is refused all the same:
    // the ".." in the text decides, not where the path ends. "../x" is not made here, yet its
    // message speaks of the "..".
    for (const char* path : {"../x", "src/../src/a.txt", ".."}) {
        SCOPED_TRACE(path);
        Sandbox box;
        box.put("src/a.txt", "alpha");
        const RunResult r = pre(box, {"create", "x.pre", path});
        EXPECT_EQ(r.err, std::string("pre: ") + path +
                             ": a path with \"..\" cannot be stored, as extraction would refuse "
                             "it (-C DIR names the paths from another directory)\n");
        EXPECT_EQ(r.status, 1);
        // The refusal leaves no archive behind, not even an empty one.
        EXPECT_FALSE(fs::exists(box.path("x.pre")));
    }
}

TEST(PreCreate, VerboseNamesEachFileNotStored) {
    if (Platform::is_windows())
        GTEST_SKIP() << "links and FIFOs are POSIX ones";
    Sandbox box;
    lay_out(box);
    const RunResult r = pre(box, {"create", "-v", "x.pre", "src"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each line is only searched for, so neither their order nor further lines matter here.
    for (const char* line :
         {"pre: src/link: symbolic link skipped\n", "pre: src/fifo: not a regular file, skipped\n",
          "pre: src/empty: empty directory, not stored\n",
          "pre: not stored (an archive holds regular files only): 1 symbolic link, 1 special "
          "file, 1 empty directory\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

TEST(PreCreate, AddCountsWhatItCannotStoreAndKeepsTheNamesAsGiven) {
    if (Platform::is_windows())
        GTEST_SKIP() << "links, FIFOs and \":\" are POSIX ones";
    Sandbox box;
    lay_out(box);
    box.put("other/c", "c");
    ASSERT_EQ(pre(box, {"create", "x.pre", "other"}).status, 0);
    RunResult r = pre(box, {"add", "x.pre", "src"});
    EXPECT_EQ(r.err, kUnstored);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(names_in(box, "x.pre"),
              (std::vector<std::string>{"other/c", "src/a.txt", "src/sub/b.txt", "src/x:y"}));
    r = pre(box, {"add", "-q", "x.pre", "src"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The name with ":" comes back out where the system holds it.
    box.make_dir("out");
    r = pre(box, {"extract", "-C", "out", "x.pre", "src/x:y"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(box.path("out/src/x:y")), "colon");
}

// What tar -t lists for the same command line, its folders left out and
// "./" taken off as pre takes it off.
std::vector<std::string> tar_names(const Sandbox& box, const std::string& args) {
    // args goes to the shell unquoted, so bash splits it into words as the test does for pre. The
    // archive passes through a pipe, so tar leaves no file in the sandbox.
    const RunResult r = box.run_tool("bash", {"-c", "tar -cf - " + args + " | tar -tf -"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // With "-C src ." tar prints "./", "./sub/" and "./sub/one". The first becomes empty and
        // the second ends in "/", so both drop out, and "sub/one" stays.
        if (line.rfind("./", 0) == 0)
            line.erase(0, 2);
        if (!line.empty() && line.back() != '/')
            names.push_back(line);
    }
    // The order in which a directory is read is left to the system, so both lists are sorted
    // before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PreCreate, ARoundTripGivesTarsLayout) {
    if (Platform::is_windows())
        GTEST_SKIP() << "tar is the POSIX one";
    if (std::system("tar --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no tar on this machine";
    for (const std::string args :
         {"src", "src/sub src/top.txt", "-C src .", "-C src sub", "src/sub/deep"}) {
        SCOPED_TRACE(args);
        Sandbox box;
        // The tree has no link, which tar would list and pre would leave out. x.pre and out lie
        // beside src, so no tar run picks them up.
        box.put("src/top.txt", "top");
        box.put("src/sub/one", "1");
        box.put("src/sub/deep/two", "2");
        box.put("src/zz/three", "3");
        std::vector<std::string> argv = {"create", "x.pre"};
        std::istringstream words(args);
        for (std::string word; words >> word;)
            argv.push_back(word);
        ASSERT_EQ(pre(box, argv).status, 0);
        box.make_dir("out");
        ASSERT_EQ(pre(box, {"extract", "-C", "out", "x.pre"}).status, 0);
        std::vector<std::string> extracted;
        for (const auto& e : fs::recursive_directory_iterator(box.path("out"))) {
            // Folders are left out here as in tar_names, and paths are taken relative to out, so
            // "out/src/sub/one" is compared as "src/sub/one".
            if (!e.is_directory())
                extracted.push_back(e.path().lexically_relative(box.path("out")).generic_string());
        }
        std::sort(extracted.begin(), extracted.end());
        EXPECT_EQ(extracted, tar_names(box, args));
    }
}

}  // namespace
