/*
 * Maps each status code listed here to a short fixed English phrase, through a single switch that
 * keeps no state.
 */
#include "format/format.h"
#include "quarnix/status.h"

namespace quarnix {

// The result is a string literal: it is never null, lives as long as the program and must not be
// freed.
const char* status_text(Status status) {
    // There is no default case, so compilers that check switches over enums can warn when a new
    // status has no text.
    switch (status) {
        case Status::ok:
            return "ok";
        case Status::cannot_open:
            return "cannot open";
        case Status::not_an_archive:
            return "not a PRE archive";
        case Status::damaged:
            return "damaged archive: an entry runs past its end";
        case Status::path_not_terminated:
            return "damaged archive: a path is not terminated";
        case Status::read_failed:
            return "read failed";
        // 4 GiB - 1 is 0xFFFFFFFF, the largest value of the format's 32-bit fields.
        case Status::too_large:
            return "larger than 4 GiB - 1 bytes";
        case Status::no_memory:
            return "not enough memory";
        case Status::unsafe_path:
            return "unsafe path";
        case Status::cannot_create:
            return "cannot create";
        case Status::write_failed:
            return "write failed";
        case Status::stream_short:
            return "compressed data ended early";
        case Status::changed:
            return "changed while it was read";
        case Status::invalid_argument:
            return "invalid argument";
        case Status::exists:
            return "already exists";
        case Status::not_found:
            return "not found in archive";
        case Status::crc_mismatch:
            return "wrong CRC-32";
        case Status::cancelled:
            return "cancelled";
        case Status::locked:
            return "another change of this archive is under way";
    }
    // Reached only by a value that no case names, such as an integer cast to Status.
    return "unknown status";
}

}  // namespace quarnix
