// The file system of a writable mount (-o rw): libfuse's low-level
// operations over the changes of mount_overlay, committed when it ends.
#pragma once

#include <memory>
#include <string>

#include "mount_options.h"
#include "mount_overlay.h"
#include "quarnix/editor.h"

struct fuse_lowlevel_ops;
struct fuse_conn_info_opts;

struct RwMount {
    Overlay overlay;
    const MountOptions* options = nullptr;
    struct fuse_conn_info_opts* conn = nullptr;  // applied at init when set
    unsigned uid = 0;
    unsigned gid = 0;
    bool finished = false;
    bool saved = true;
    // The archive opened for the commit from the start, holding its lock:
    // no other change of it can come between what the mount shows and what
    // it saves.
    std::unique_ptr<quarnix::Editor> editor;
};

// Opens `archive` for the changes of a writable mount and takes its lock,
// waiting (told on stderr after a second) while another change of it is
// under way; before the mount reads it. Returns false (told on stderr) when
// it cannot be changed: missing, no PRE archive, damaged.
bool lock_rw(RwMount* rw, const std::string& archive);

// Readies `*rw` to serve `archive`, whose tree is `*tree` and bytes
// `*read`, with `*options`. Tells of changes an earlier mount left. Returns
// false (told on stderr) when another writable mount of it runs or its
// folder for changes cannot be made.
bool start_rw(RwMount* rw, const std::string& archive, const MountTree* tree, ReadPath* read,
              const MountOptions* options, unsigned uid, unsigned gid);

// Sets `*ops` to the writable mount's operations (their userdata an
// RwMount); destroy commits.
void rw_operations(struct fuse_lowlevel_ops* ops);

// Commits the changes and removes their folder, once (again: the first
// result), then lets the archive's lock go. Holds SIGTERM, SIGINT and SIGHUP from then on: the
// process is to end after it. A failure is told on stderr with its reason, the folder kept. True
// when the archive holds them.
bool finish_rw(RwMount* rw);
