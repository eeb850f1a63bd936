// pre mount: the archive as a file system, where libfuse 3 is.
#include "commands.h"
#include "mount.h"

int run_mount(const Options& o) {
    if (o.operands.size() != 2)
        return usage_error("mount takes an ARCHIVE and a MOUNTPOINT");
    return mount_archive(o.operands[0], o.operands[1], o.foreground, o.mount_options, o.quiet);
}
