// pre mount: an archive as a read-only file system (Linux, libfuse 3).
#pragma once

#include <string>

// Mounts the archive `name` read-only at `mountpoint` and serves it until it
// is unmounted (fusermount3 -u): in the foreground with `foreground`, else in
// the background once the mount is up. `options` are more mount options
// ("-o"). Names what it leaves out on stderr unless `quiet`. Returns the exit
// status: 0 once unmounted (or once the mount is up, in the background), 2
// when the archive or the mount point cannot be used.
int mount_archive(const std::string& name, const std::string& mountpoint, bool foreground,
                  const std::string& options, bool quiet);
