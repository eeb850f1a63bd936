// pre mount: archives as one read-only file system (Linux, libfuse 3).
#pragma once

#include <string>
#include <vector>

// Mounts the archives `names` at `mountpoint` as one tree, a later archive's
// entry in place of an earlier one's of the same path, and serves it until
// it is unmounted (fusermount3 -u, or SIGTERM, SIGINT or SIGHUP to the
// mount's process): in the foreground with `foreground`, else in the
// background once the mount is up. `options` are the -o options joined by
// commas (the mount's own and libfuse's). With `recover`, looks past damage
// for the next entry, naming what it skips. Names what it leaves out on
// stderr unless `quiet`. A large compressed file read on past what is
// decoded is decoded on `jobs` threads (0: one per processor). Returns the exit status: 0 once
// unmounted (or once the mount is up, in the background), 2 when an option, an archive or the mount
// point cannot be used (nothing is mounted then).
int mount_archives(const std::vector<std::string>& names, const std::string& mountpoint,
                   bool foreground, const std::string& options, bool recover, bool quiet,
                   int jobs = 0);
