// The documentation runs as written: the README's shell sessions (```console
// blocks, "$ " before each command and its output after it) in a fresh
// folder with the sample archive, compared line for line; the EXAMPLES of
// every manual page, each of which must succeed; and every other shell block
// of the README (building, installing: the source tree's own work) at least
// parses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// The programs of this build, found first on PATH.
std::string build_dir() {
    return fs::path(PRE_BIN).parent_path().string();
}

bool windows_programs() {
    const char* exe = std::getenv("QUARNIX_PRE_EXE");
    return exe && *exe;
}

// Runs `script` with bash in the sandbox's root, the build's programs first
// on PATH; standard error joins standard output, as a terminal shows them.
RunResult shell(const Sandbox& box, const std::string& script) {
    return box.run_tool("bash", {"-c", "set -o pipefail; PATH='" + build_dir() + "':$PATH; {\n" +
                                           script + "\n} 2>&1"});
}

struct Block {
    std::string info;  // what follows the opening fence: "sh", "console", ...
    std::vector<std::string> lines;
    size_t line = 0;  // where it begins in the file
};

// Every fenced block of a Markdown text, indented ones too.
std::vector<Block> fenced_blocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    bool inside = false;
    size_t indent = 0, number = 0;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(' ');
        const bool fence = start != std::string::npos && line.compare(start, 3, "```") == 0;
        if (!inside && fence) {
            blocks.push_back({line.substr(start + 3), {}, number});
            indent = start;
            inside = true;
        } else if (inside && fence) {
            inside = false;
        } else if (inside) {
            blocks.back().lines.push_back(line.size() >= indent ? line.substr(indent) : "");
        }
    }
    return blocks;
}

// A manual page's EXAMPLES: each command in bold in an indented block, its
// roff escapes undone.
std::vector<std::string> man_examples(const std::string& page) {
    std::vector<std::string> commands;
    std::istringstream in(page);
    std::string line;
    bool inside = false, indented = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0)
            inside = line == ".SH EXAMPLES";
        else if (line == ".RS" || line == ".RE")
            indented = line == ".RS";
        else if (inside && indented && line.rfind(".B ", 0) == 0) {
            std::string command;
            for (size_t i = 3; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
                    command += '-';
                    ++i;
                } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'e') {
                    command += '\\';
                    ++i;
                } else if (line.compare(i, 4, "\\(dq") == 0) {
                    command += '"';
                    i += 3;
                } else {
                    command += line[i];
                }
            }
            commands.push_back(command);
        }
    }
    return commands;
}

// A mount can be made and taken down: /dev/fuse, fusermount3 (fuse3, which
// libfuse3-dev does not bring) and a pre built with its mount command.
bool mount_works() {
    return fs::exists("/dev/fuse") && std::system("command -v fusermount3 >/dev/null") == 0 &&
           std::system(("'" + build_dir() + "/pre' --help | grep -q '^  mount '").c_str()) == 0;
}

TEST(Docs, TheReadmeSessionsRunAsShown) {
    if (windows_programs())
        GTEST_SKIP() << "the sessions are POSIX shell";
    Sandbox box;
    box.put("build/sample.pre", read_file(SAMPLE_ARCHIVE));
    box.put("README.md", read_file(README_PATH));
    fs::copy(fs::path(README_PATH).parent_path() / "sample", box.path("sample"),
             fs::copy_options::recursive);
    size_t sessions = 0, commands = 0;
    for (const Block& block : fenced_blocks(read_file(README_PATH))) {
        SCOPED_TRACE("README.md:" + std::to_string(block.line));
        if (block.info == "sh") {
            // Building and installing: the source tree's work, not a sandbox's.
            const RunResult r = box.run_tool("bash", {"-n", "-c", [&] {
                                                          std::string s;
                                                          for (const std::string& l : block.lines)
                                                              s += l + "\n";
                                                          return s;
                                                      }()});
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        if (block.info != "console")
            continue;
        ++sessions;
        for (size_t i = 0; i < block.lines.size();) {
            const std::string command = block.lines[i].substr(2);
            ASSERT_EQ(block.lines[i].rfind("$ ", 0), 0u) << block.lines[i];
            std::string shown;
            for (++i; i < block.lines.size() && block.lines[i].rfind("$ ", 0) != 0; ++i)
                shown += block.lines[i] + "\n";
            SCOPED_TRACE(command);
            const RunResult r = shell(box, command);
            EXPECT_EQ(r.out, shown);
            EXPECT_EQ(r.status, 0);
            ++commands;
        }
    }
    EXPECT_GE(sessions, 1u);
    EXPECT_GE(commands, 8u);
}

// The README's Python example (a ```python block) prints what the ```text
// block after it shows, in a folder with the sample archive.
TEST(Docs, TheReadmePythonExampleRunsAsShown) {
#ifndef PYTHON_PACKAGE_DIR
    GTEST_SKIP() << "the Python package is not built here (QUARNIX_PYTHON)";
#else
    if (windows_programs())
        GTEST_SKIP() << "the package is the Linux build's";
    const std::vector<Block> blocks = fenced_blocks(read_file(README_PATH));
    size_t run = 0;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        if (blocks[i].info != "python" || blocks[i + 1].info != "text")
            continue;
        SCOPED_TRACE("README.md:" + std::to_string(blocks[i].line));
        Sandbox box;
        box.put("build/sample.pre", read_file(SAMPLE_ARCHIVE));
        std::string script, shown;
        for (const std::string& l : blocks[i].lines)
            script += l + "\n";
        for (const std::string& l : blocks[i + 1].lines)
            shown += l + "\n";
        box.put("example.py", script);
        const RunResult r = box.run_tool(
            "bash", {"-c", "PYTHONPATH='" PYTHON_PACKAGE_DIR "' '" PYTHON_EXECUTABLE
                           "' example.py 2>&1 && PYTHONPATH='" PYTHON_PACKAGE_DIR
                           "' '" PYTHON_EXECUTABLE "' -m quarnix list --json build/sample.pre"});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.substr(0, shown.size()), shown);
        // What it extracted and the edit it made.
        EXPECT_EQ(read_file(box.path("out/hello.txt")), "Hello from Quarnix!\n");
        EXPECT_NE(r.out.find("\"path\": \"greeting.txt\""), std::string::npos) << r.out;
        ++run;
    }
    EXPECT_EQ(run, 1u);
#endif
}

TEST(Docs, EveryManualPageExampleRuns) {
    if (windows_programs())
        GTEST_SKIP() << "the examples are POSIX shell";
    const bool mount = mount_works();
    const fs::path man = fs::path(README_PATH).parent_path() / "man";
    size_t run = 0;
    for (const char* page : {"quarnix.1.in", "prepack.1.in", "pre.1.in"}) {
        // The names the examples use: the sample archive and its tree.
        Sandbox box;
        for (const char* archive : {"game.pre", "first.pre", "second.pre", "tree.pre"})
            box.put(archive, read_file(SAMPLE_ARCHIVE));
        for (const char* tree : {"tree", "game"})
            fs::copy(fs::path(README_PATH).parent_path() / "sample" / "tree", box.path(tree),
                     fs::copy_options::recursive);
        const std::vector<std::string> examples = man_examples(read_file((man / page).string()));
        EXPECT_FALSE(examples.empty()) << page;
        for (const std::string& command : examples) {
            SCOPED_TRACE(std::string(page) + ": " + command);
            if (command.find("pre mount") != std::string::npos && !mount)
                continue;  // no FUSE here; the mount's own test says so
            const RunResult r = shell(box, command);
            EXPECT_EQ(r.status, 0) << r.out;
            ++run;
        }
        if (mount)  // a mount that an example left behind, should one fail
            box.run_tool("fusermount3", {"-uz", box.path("mnt")});
        EXPECT_TRUE(box.outside().empty());
    }
    EXPECT_GE(run, 8u);
}

// What pre --help names, its manual page and both completions name too.
TEST(Docs, TheHelpThePageAndTheCompletionsAgree) {
    if (windows_programs())
        GTEST_SKIP() << "one help for both builds";
    Sandbox box;
    const RunResult help = box.run_tool(PRE_BIN, {"--help"});
    ASSERT_EQ(help.status, 0);
    const fs::path source = fs::path(README_PATH).parent_path();
    const std::string page = read_file((source / "man" / "pre.1.in").string());
    const std::string bash = read_file((source / "completions" / "pre").string());
    const std::string zsh = read_file((source / "completions" / "_pre").string());
    size_t options = 0;
    for (size_t at = help.out.find("--"); at != std::string::npos;
         at = help.out.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < help.out.size() &&
               (std::islower(static_cast<unsigned char>(help.out[end])) || help.out[end] == '-'))
            ++end;
        const std::string option = help.out.substr(at, end - at);
        if (option.size() < 3)
            continue;
        SCOPED_TRACE(option);
        std::string roff;
        for (char c : option)
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << "pre.1";
        EXPECT_NE(bash.find(option), std::string::npos) << "completions/pre";
        EXPECT_NE(zsh.find(option), std::string::npos) << "completions/_pre";
        ++options;
    }
    EXPECT_GE(options, 10u);
}

// An option as a command's help names it: its spellings and whether it
// takes a value.
struct HelpOption {
    std::vector<std::string> names;  // "-C", "--directory"
    bool value = false;
};

// The options in the option column of a help text: lines that begin with
// two to six spaces and "-", up to the first run of two spaces after the
// names.
std::vector<HelpOption> help_options(const std::string& help) {
    std::vector<HelpOption> options;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || start < 2 || start > 6 || line[start] != '-')
            continue;
        const size_t end = line.find("  ", start);
        std::istringstream column(line.substr(start, end == std::string::npos ? end : end - start));
        HelpOption option;
        for (std::string word; column >> word;) {
            if (!word.empty() && word.back() == ',')
                word.pop_back();
            if (word.size() >= 2 && word[0] == '-' && word != "..")
                option.names.push_back(word);
            else if (!word.empty() && std::isupper(static_cast<unsigned char>(word[0])))
                option.value = true;
        }
        if (!option.names.empty())
            options.push_back(option);
    }
    return options;
}

// The text of `command`'s branch in a completion's case statement: from
// "COMMAND)" to its ";;", with the arrays it names put in.
std::string branch(const std::string& script, const std::string& command,
                   const std::vector<std::string>& arrays) {
    size_t at = std::string::npos;
    for (size_t from = 0; (from = script.find(command + ")", from)) != std::string::npos; ++from) {
        const size_t line = script.rfind('\n', from);
        if (script.find_first_not_of(' ', line + 1) == from) {
            at = from;
            break;
        }
    }
    if (at == std::string::npos)
        return "";
    std::string text = script.substr(at, script.find(";;", at) - at);
    for (const std::string& name : arrays) {
        if (text.find("$" + name) == std::string::npos)
            continue;
        const size_t def = script.find("  " + name + "=(");
        if (def != std::string::npos)
            text += script.substr(def, script.find(")\n", def) - def);
    }
    return text;
}

// Every option that a command's help names is taken by the command, and
// named by the manual page and both completions for that command; every
// option a completion offers for it is in its help.
TEST(Docs, EachCommandsHelpThePageAndTheCompletionsAgree) {
    if (windows_programs())
        GTEST_SKIP() << "one help for both builds";
    Sandbox box;
    const fs::path source = fs::path(README_PATH).parent_path();
    const std::string page = read_file((source / "man" / "pre.1.in").string());
    const std::string bash = read_file((source / "completions" / "pre").string());
    const std::string zsh = read_file((source / "completions" / "_pre").string());
    std::vector<std::string> commands = {"list",   "test", "extract", "cat",
                                         "create", "add",  "delete",  "rename"};
    if (mount_works())
        commands.push_back("mount");
    const RunResult general = box.run_tool(PRE_BIN, {"--help"});
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        EXPECT_NE(general.out.find("  " + command + " "), std::string::npos);
        const RunResult help = box.run_tool(PRE_BIN, {command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Example: pre " + command), std::string::npos) << help.out;
        EXPECT_EQ(box.run_tool(PRE_BIN, {"help", command}).out, help.out);
        const std::vector<HelpOption> options = help_options(help.out);
        EXPECT_GE(options.size(), 3u);
        const std::string bash_branch = branch(bash, command, {});
        const std::string zsh_branch = branch(zsh, command, {"filters", "common", "edits"});
        ASSERT_FALSE(bash_branch.empty());
        ASSERT_FALSE(zsh_branch.empty());
        std::vector<std::string> named;
        for (const HelpOption& option : options) {
            for (const std::string& name : option.names) {
                SCOPED_TRACE(name);
                named.push_back(name);
                if (name != "-h" && name != "--help" && name != "-V" && name != "--version") {
                    std::vector<std::string> args = {command, name};
                    if (option.value)
                        args.push_back("1");
                    const RunResult r = box.run_tool(PRE_BIN, args);
                    EXPECT_EQ(r.err.find("takes no option"), std::string::npos) << r.err;
                    EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
                }
                const bool digit = std::isdigit(static_cast<unsigned char>(name[1]));
                if (digit && option.names.size() > 1)
                    continue;  // -1 .. -9 are the levels, as prepack's page has them
                const bool long_name = name.rfind("--", 0) == 0;
                if (long_name || option.names.size() == 1) {
                    std::string roff;
                    for (char c : name)
                        roff += c == '-' ? std::string("\\-") : std::string(1, c);
                    EXPECT_NE(page.find(roff), std::string::npos) << "pre.1";
                }
                if (long_name || (option.names.size() == 1 && !digit)) {
                    EXPECT_NE(bash_branch.find(name), std::string::npos) << "completions/pre";
                }
                EXPECT_NE(zsh_branch.find(name), std::string::npos) << "completions/_pre";
            }
        }
        // What the completions offer, the command takes.
        for (const std::string* text : {&bash_branch, &zsh_branch}) {
            for (size_t at = text->find("--"); at != std::string::npos;
                 at = text->find("--", at + 2)) {
                size_t end = at + 2;
                while (
                    end < text->size() &&
                    (std::islower(static_cast<unsigned char>((*text)[end])) || (*text)[end] == '-'))
                    ++end;
                const std::string option = text->substr(at, end - at);
                if (option.size() < 4)
                    continue;
                EXPECT_NE(std::find(named.begin(), named.end(), option), named.end())
                    << option << (text == &bash_branch ? " in completions/pre" : " in _pre");
            }
        }
    }
}

}  // namespace
