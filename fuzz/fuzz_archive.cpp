// The walk and the whole entry output over any archive, once with one job and
// once with eight, each writing into a scratch root of its own. Both must
// print the same listing and leave the same tree, nothing may exist beside
// the two roots, and the working directory must be as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "archive.h"

namespace fs = std::filesystem;

namespace {

std::string base;
std::string roots[2];

void set_up() {
    char templ[] = "/tmp/quarnix-fuzz-XXXXXX";
    if (!mkdtemp(templ))
        std::abort();
    base = templ;
    roots[0] = base + "/one";
    roots[1] = base + "/eight";
    for (const std::string& root : roots)
        fs::create_directory(root);
    // The listing goes to a file, to be compared.
    std::FILE* listing = std::tmpfile();
    if (!listing || dup2(fileno(listing), STDOUT_FILENO) < 0)
        std::abort();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(base, ec);
    });
}

std::string walk_in(const std::string& root, const ByteSource& source, int jobs) {
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        std::abort();
    if (chdir(root.c_str()) != 0)
        std::abort();
    walk_archive(source, jobs);
    std::fflush(stdout);
    char* cwd = getcwd(nullptr, 0);
    if (!cwd || root != cwd)
        std::abort();
    std::free(cwd);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = pread(STDOUT_FILENO, buffer, sizeof buffer, at);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return out;
}

std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_directory()) {
            tree[rel + "/"] = "";
            continue;
        }
        std::string content;
        std::FILE* f = std::fopen(e.path().c_str(), "rb");
        if (!f)
            std::abort();
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            content.append(buffer, got);
        std::fclose(f);
        tree[rel] = content;
    }
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (base.empty())
        set_up();
    MemorySource source(data, size);
    const std::string one = walk_in(roots[0], source, 1);
    const std::string eight = walk_in(roots[1], source, 8);
    if (one != eight || tree_of(roots[0]) != tree_of(roots[1]))
        std::abort();
    for (const auto& e : fs::directory_iterator(base)) {
        const std::string name = e.path().filename().string();
        if (name != "one" && name != "eight")
            std::abort();
    }
    for (const std::string& root : roots) {
        for (const auto& e : fs::directory_iterator(root))
            fs::remove_all(e.path());
    }
    return 0;
}
