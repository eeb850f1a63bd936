// A scratch folder for a fuzz target's files, made once per process.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Makes a fresh folder named `prefix`-XXXXXX under TMPDIR (or /tmp) and
// removes it with everything in it when the process exits; aborts when it
// cannot be made. Returns its path. Under TMPDIR where it is set: a run that
// crashes or is stopped cannot clean up, and its caller can then remove the
// whole of that folder.
inline std::string make_scratch_folder(const char* prefix) {
    static std::string made;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(&templ[0]))
        std::abort();
    made = templ;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return made;
}
