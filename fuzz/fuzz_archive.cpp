// The walk and the whole entry output over any image, writing into a scratch
// directory. After each input nothing may exist beside the scratch root, and
// the root must be the working directory again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "archive.h"

namespace fs = std::filesystem;

namespace {

std::string base;
std::string root;

void set_up() {
    char templ[] = "/tmp/quarnix-fuzz-XXXXXX";
    if (!mkdtemp(templ))
        std::abort();
    base = templ;
    root = base + "/root";
    fs::create_directory(root);
    if (chdir(root.c_str()) != 0)
        std::abort();
    // The listing is not what is checked here.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(base, ec);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (root.empty())
        set_up();
    MemorySource source(data, size);
    walk_archive(source, 1);

    char* cwd = getcwd(nullptr, 0);
    if (!cwd || root != cwd)
        std::abort();
    std::free(cwd);
    for (const auto& e : fs::directory_iterator(base)) {
        if (e.path().filename() != "root")
            std::abort();
    }
    for (const auto& e : fs::directory_iterator(root))
        fs::remove_all(e.path());
    return 0;
}
