// The options of pre mount (-o): its own, libfuse's high-level ones that the
// mount applies itself, and those passed on to libfuse's session and to the
// kernel.
#pragma once

#include <cstdint>
#include <string>

struct MountOptions {
    uint64_t cache = uint64_t{8} << 20;  // decoded bytes kept for compressed files (cache=SIZE)
    bool index = true;                   // seek points saved and loaded (noindex)
    bool rw = false;                     // writable, committed at unmount
    bool direct_io = false;              // every read past the page cache
    double attr_timeout = 86400;         // what the kernel may keep, in seconds
    double entry_timeout = 86400;
    double negative_timeout = 0;
    bool set_uid = false;  // uid=N: the owner shown
    unsigned uid = 0;
    bool set_gid = false;  // gid=N
    unsigned gid = 0;
    bool set_umask = false;  // umask=M: permission bits taken away
    unsigned umask = 0;
    unsigned max_read = 0;  // max_read=N; 0: the kernel's own
    bool clone_fd = false;  // the loop's own options
    int max_idle_threads = -1;
    int max_threads = -1;
    std::string fuse;  // for libfuse, comma-separated; empty: none
};

// Parses `text`, the -o options joined by commas, into `*options`. Returns
// false with `*error` (one phrase naming the option) when one cannot be used;
// libfuse judges those it is passed later.
bool parse_mount_options(const std::string& text, MountOptions* options, std::string* error);
