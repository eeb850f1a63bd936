// What became of a call: ok, or the one failure that ended it.
#pragma once

namespace quarnix {

enum class Status {
    ok,
    cannot_open,          // the archive or a file to pack could not be opened
    not_an_archive,       // shorter than the 12-byte header, or no archive (Archive::probe)
    damaged,              // an entry runs past the end of the archive
    path_not_terminated,  // an entry's path field holds no NUL
    read_failed,          // a read came short inside the archive or a file
    too_large,            // over the format's 4 GiB - 1 bytes
    no_memory,            // not enough memory, even for one entry alone
    unsafe_path,          // rooted, with a drive, a ":", a ".." or a device name
    cannot_create,        // the entry's file or a directory it needs could not be made
    write_failed,         // a write or the close of a written file failed
    stream_short,         // a compressed stream ended before its entry's size
    changed,              // a file to pack changed while it was read
    invalid_argument,     // a call that its contract does not allow
    exists,               // something stands at the name, and was kept as asked
    not_found,            // no entry of the path asked for
    crc_mismatch,         // an entry's content does not match the CRC-32 it carries
    cancelled,            // the caller's cancel flag was set; nothing half-made is left
    locked,               // another change of the archive holds it, and the caller would not wait
};

// A short English phrase for `status` ("ok", "cannot open", ...), lower case
// and without a full stop, for messages such as "NAME: phrase". Never null.
const char* status_text(Status status);

}  // namespace quarnix
