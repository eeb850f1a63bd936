// check_path against a plain model of its three rules.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarnix/extract.h"

using namespace quarnix;

namespace {

// Works on its own copy, so that backslashes can become slashes and both separators split alike.
bool model(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    if (!path.empty() && path[0] == '/')
        return false;
    if (path.find(':') != std::string::npos)
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        // Compares whole components, the last one included: "a\..\b" is refused, while "a/..b"
        // passes.
        if (path.substr(start, end == std::string::npos ? end : end - start) == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    // check_path gets a C string, which ends at the first NUL, so the model must see the same
    // shortened path.
    path = path.substr(0, path.find('\0'));
    if (check_path(path.c_str()) != model(path))
        std::abort();
    return 0;
}
