// pre mount: archives as one file system, where libfuse 3 is.
#include "commands.h"
#include "mount/mount.h"

int run_mount(const Options& o) {
    if (o.operands.size() < 2)
        return usage_error("mount takes an ARCHIVE (or several) and a MOUNTPOINT");
    const std::vector<std::string> archives(o.operands.begin(), o.operands.end() - 1);
    return mount_archives(archives, o.operands.back(), o.foreground, o.mount_options, o.recover,
                          o.quiet, o.jobs);
}
