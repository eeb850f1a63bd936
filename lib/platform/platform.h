// The one place that knows the operating system. Everything above it speaks in
// the archive's own terms: entry paths use "\\" as their separator. The
// library uses what is here through handles and the paths its callers name;
// the working directory and the environment are the programs' alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarnix {

// Makes the platform's default output root current: the root of drive C: on
// Windows. Where there is no such root the working directory stays the one the
// program was started from. Nothing is reported.
void platform_enter_start_root();

// Changes the working directory to `path`, given in the platform's own form
// (an `-o` operand). Returns true on success.
bool platform_chdir(const char* path);

// The number of processors the program may run on; at least 1.
int platform_processor_count();

// Sets the kernel's read ahead for the file system mounted at the absolute
// path `mountpoint` (the topmost mount there) to at least `kib` KiB, where
// the system has such a setting and the process may change it; a larger one
// is kept. Returns true when the read ahead is at least `kib` KiB after it.
bool platform_raise_read_ahead(const std::string& mountpoint, unsigned kib);

// How many more files and directories this process may have open at once,
// as far as the system's limit on handles shows it; a large number where it
// sets none.
uint64_t platform_free_handles();

// True when the last call that failed here (opening, creating) failed for
// want of handles, the process's or the system's, so that it may work once
// others are closed.
bool platform_out_of_handles();

// How many more bytes of address space this process may take, as far as a
// limit on it shows; a large number where there is none.
uint64_t platform_address_space_left();

// An open file: an archive being read or written, a file to pack, or an
// entry's temporary file.
struct PlatformFile;

// An open directory: an output root, a directory below it, a directory to pack.
struct PlatformDir;

// Opens `path` (platform form, relative to the working directory) for reading:
// an archive, or a file to pack.
// Returns null when it cannot be opened or names a directory. Reads through
// the handle may come from any thread.
PlatformFile* platform_open_archive(const char* path);

// Sets `*size` to the size of the regular file at `path` (platform form;
// links followed, as the caller named it). Returns false when there is none.
bool platform_regular_file_size(const char* path, uint64_t* size);

// Opens the regular file at `path` (platform form, of any length) for
// reading, following no link at its last component and never waiting (a
// FIFO is not opened for good). Null when it cannot; `*not_regular` then
// tells whether what stands there is no longer a regular file (a link, a
// FIFO, a directory).
PlatformFile* platform_open_regular(const char* path, bool* not_regular);

// What shows that a file changed: its size and its times of modification
// and of change, to the nanosecond where the system keeps them.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
    bool operator==(const FileStamp& o) const {
        return size == o.size && modified == o.modified && changed == o.changed;
    }
};

// Sets `*stamp` from the open file. Returns false when it cannot.
bool platform_file_stamp(PlatformFile* file, FileStamp* stamp);

// Sets `id` to what tells the file at `path` (links followed) from every
// other one on the machine. Returns false when there is none.
bool platform_file_id(const char* path, uint64_t id[2]);

// What platform_try_lock found.
enum class LockResult { held, busy, failed };

// Takes an exclusive advisory lock on the whole open file without waiting:
// held (until the file is closed or the process ends, a kill included),
// busy (another open of it holds one), or failed (the system cannot lock
// it there). Locks only other takers out: reads and writes go on.
LockResult platform_try_lock(PlatformFile* file);

// Sets `id` to what tells the open file from every other one, as
// platform_file_id gives it for a path. Returns false when it cannot.
bool platform_open_file_id(PlatformFile* file, uint64_t id[2]);

// Sets `id` and `*stamp` for the file at `path` (links followed) as they
// stand now. Returns false when there is none.
bool platform_path_stamp(const char* path, uint64_t id[2], FileStamp* stamp);

// Waits `milliseconds` on the calling thread.
void platform_sleep(uint64_t milliseconds);

// True when a file that stands at a name must be closed before another is
// renamed over it (Windows), false where it may stay open.
bool platform_replace_needs_close();

// One name in a directory, as platform_list_dir gives it.
enum class NodeKind { file, directory, link, other };
struct DirNode {
    std::string name;
    NodeKind kind = NodeKind::other;
    uint64_t size = 0;    // for a file
    uint64_t id[2] = {};  // as platform_file_id gives it
};

// Sets `*nodes` to the names in `dir` but "." and "..", in no order, each with
// what it is (a link as a link). Returns false when the directory cannot be
// read.
bool platform_list_dir(PlatformDir* dir, std::vector<DirNode>* nodes);

// Opens the existing directory `name` inside `parent` without following a
// link and without making anything. Null when it is none or cannot be opened.
PlatformDir* platform_open_subdir(PlatformDir* parent, const char* name);

// Before the new file `temp` (just made inside `dir`) replaces `name` there:
// false when something stands at `name` that the caller could not write
// (the reason is the system's last error); otherwise gives `temp` the
// permissions of the file at `name` (and, for the superuser, its owner).
bool platform_prepare_replacement(PlatformDir* dir, const char* name, PlatformFile* temp);

// The system's text for the last error of a call here, e.g. "Permission
// denied"; empty when there is none.
const char* platform_error_text();

// While held, SIGINT, SIGTERM and SIGHUP wait to be delivered: a program
// holds them from making a temporary file until it has asked for its removal
// (platform_remove_on_stop), so that no stop falls between the two.
void platform_hold_stop_signals(bool hold);

// Until called again, a stop by SIGINT, SIGTERM or SIGHUP (Ctrl-C, Ctrl-Break
// on Windows) first removes the file at `path` and then ends the program at
// once; null: the stops do again what they did before the first call. A
// signal ignored when the program started (nohup) stays ignored. `path` is
// copied. For a program that does not catch stops (platform_catch_stops),
// which they would replace.
void platform_remove_on_stop(const char* path);

// For a program that holds its stops (platform_hold_stop_signals) through
// a change that is now made: a stop that came while they were held is
// dropped, as if it had come after the program's end. The stops stay held.
void platform_drop_held_stops();

// From this call on, SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and the
// console's closing on Windows) no longer end the program where it stands:
// the first sets the flag platform_stop_flag() gives and ends the waits of
// platform_read and platform_write on standard input and output, devices and
// FIFOs, which then fail at once, as they do from then on. A signal that was
// ignored when the program started (nohup) stays ignored. After a stop a
// closed pipe raises no SIGPIPE. The program then removes what it had not
// finished and calls platform_end_by_stop(). For the thread that reads and
// writes those streams, once; later calls do nothing.
void platform_catch_stops();

// The flag a caught stop sets: for ExtractOptions::cancel and
// WriteOptions::cancel. Never null; false until a stop is caught.
const std::atomic<bool>* platform_stop_flag();

// When a stop was caught, ends the program by it as its default would have
// (to a POSIX shell, status 128 + the signal's number; on Windows
// STATUS_CONTROL_C_EXIT). Returns at once when none was.
void platform_end_by_stop();

// Waits until a stop is caught, at most `milliseconds`. Returns true when
// one was; false at once when platform_catch_stops was never called.
bool platform_wait_for_stop(uint64_t milliseconds);

// Standard input and standard output as files, in binary mode: the
// process's own, never to be closed with platform_close.
PlatformFile* platform_stdin();
PlatformFile* platform_stdout();

// Reads up to `size` bytes from where the file stands (a pipe too). Returns
// how many arrived: 0 at its end, when the read failed, or (standard input)
// once a stop is caught.
size_t platform_read(PlatformFile* file, unsigned char* buffer, size_t size);

// True when `path` (links followed) names something that exists and is
// neither a regular file nor a directory: a device, a FIFO, a socket.
bool platform_is_special_file(const char* path);

// Opens what exists at `path` (links followed) for writing, without
// creating or cutting anything: a device or a FIFO. Null when it cannot.
PlatformFile* platform_open_output(const char* path);

// Sets `*length` to the length of the open file. Returns false when it cannot
// be found.
bool platform_file_length(PlatformFile* file, uint64_t* length);

// Reads up to `size` bytes at `offset` into `buffer`. Returns how many arrived:
// fewer than `size` only at the end of the file or when the read failed. Safe
// to call from several threads on one file.
size_t platform_read_at(PlatformFile* file, uint64_t offset, unsigned char* buffer, size_t size);

// Writes `size` bytes from `buffer` at the file's end. Returns false when not
// all of them could be written, or (standard output, a device, a FIFO) once
// a stop is caught.
bool platform_write(PlatformFile* file, const unsigned char* buffer, size_t size);

// Copies up to `size` bytes at `offset` of `from` to the end of `to` inside
// the kernel, where the platform can. Returns how many were copied: fewer,
// none included, where the kernel refuses, either side fails or `from` ends;
// the caller goes on by reading and writing, which tells which it was.
uint64_t platform_copy_in_kernel(PlatformFile* from, uint64_t offset, uint64_t size,
                                 PlatformFile* to);

// Opens the existing regular file at `path` (platform form, links followed)
// for reading and for writing at offsets, creating and cutting nothing. Null
// when it cannot; `*writable` then tells whether it could at least be opened
// for reading, which is what the handle does then.
PlatformFile* platform_open_update(const char* path, bool* writable);

// Copies `size` bytes at `from_offset` of `from` to `to_offset` of `to`, the
// fastest way the platform has: inside the kernel where it can (sharing the
// blocks on file systems that clone), else through a buffer of 1 MiB.
// Returns false when `from` ends before or a read or write fails.
bool platform_copy_range(PlatformFile* from, uint64_t from_offset, uint64_t size, PlatformFile* to,
                         uint64_t to_offset);

// Writes `size` bytes from `buffer` at `offset` of the file, wherever its end
// is. Returns false when not all of them could be written.
bool platform_write_at(PlatformFile* file, uint64_t offset, const unsigned char* buffer,
                       size_t size);

// Cuts the file, or lengthens it with zeros, to `length` bytes. Returns false
// when it cannot.
bool platform_truncate(PlatformFile* file, uint64_t length);

// Makes what was written to the file durable. Returns false when it cannot.
bool platform_sync(PlatformFile* file);

// The same in pieces of 8 MiB where the system can, looking at `cancel`
// between them, so that a stop need not wait for a large file's sync.
// Returns false when it cannot or `cancel` read true (some of it may not
// be durable then).
bool platform_sync_unless(PlatformFile* file, const std::atomic<bool>* cancel);

// Closes the file and releases `file`. Returns false when the close reported a
// failure (for a file being written: its data may not have reached the disk).
bool platform_close(PlatformFile* file);

// An open directory: the output root or a directory below it.
struct PlatformDir;

// Opens the directory at `path` (platform form, relative to the working
// directory; links in it are followed, as the user named it). Null when it
// cannot be opened or is no directory.
PlatformDir* platform_open_dir(const char* path);

// Opens the directory `name` (one path component, neither empty nor holding a
// separator) inside `parent`, creating it when there is nothing of that name.
// Never follows a link: a link, a reparse point or anything else that is not a
// directory gives null, and whatever stands there is left as it is.
PlatformDir* platform_enter_dir(PlatformDir* parent, const char* name);

// Closes a directory from platform_open_dir or platform_enter_dir.
void platform_close_dir(PlatformDir* dir);

// True when anything at all stands at `name` inside `dir`, a dangling link
// included.
bool platform_name_taken(PlatformDir* dir, const char* name);

// True when `name` inside `dir` is a directory itself (not a link to one).
bool platform_is_directory(PlatformDir* dir, const char* name);

// The size of the buffer a temporary name is written into, its NUL included.
constexpr size_t kTempNameSize = 32;

// Every temporary name begins with this; an entry of such a name waits until
// no other temporary file is in flight.
constexpr const char kTempPrefix[] = ".quarnix-";

// Creates the file `name` inside `dir` for writing when nothing at all stands
// there (not even a dangling link). Null otherwise; nothing is opened then.
PlatformFile* platform_create_new(PlatformDir* dir, const char* name);

// Creates a new, empty regular file for writing inside `dir` under a name that
// nothing had before (written to `name`, beginning with kTempPrefix and
// naming the process), locked while it is open so that
// platform_remove_stale_temps leaves it. Never opens anything that stood
// there. Null when it cannot be created.
PlatformFile* platform_create_temp(PlatformDir* dir, char name[kTempNameSize]);

// Renames `temp_name` inside `dir` to `final_name`, replacing whatever file,
// link or special file stands there (a link is replaced, never followed).
// Returns false when it cannot; both names are then left as they were.
bool platform_replace(PlatformDir* dir, const char* temp_name, const char* final_name);

// Gives `temp_name` inside `dir` the name `final_name` where nothing at all
// stands there yet, never replacing anything. Returns false when it cannot
// (errno EEXIST when something stands there); `temp_name` then stays.
bool platform_install_new(PlatformDir* dir, const char* temp_name, const char* final_name);

// Makes the names in `dir` durable (a rename done there survives a power
// loss). Returns false when it cannot.
bool platform_sync_dir(PlatformDir* dir);

// Removes the temporary files (kTempPrefix) in `dir` that no process is
// making any more: their maker has ended, killed before it could remove
// them. Failures are ignored.
void platform_remove_stale_temps(PlatformDir* dir);

// Removes the file `name` inside `dir`; failure is ignored.
void platform_remove(PlatformDir* dir, const char* name);

// True when `component` (`length` bytes, no separator) names a device on this
// platform whatever directory it stands in, so that writing to it would not
// make a file: CON, NUL, COM1 and their kin on Windows, nothing elsewhere.
bool platform_is_device_name(const char* component, size_t length);

// True when ":" is a byte like another in the platform's file names; false
// on Windows, where it names a drive or a stream.
bool platform_colon_is_plain();

// True when the platform's file names differ only in case name one file.
bool platform_names_fold_case();

// Makes standard output and standard error write "\n" as it stands (Windows
// would make it "\r\n"), so that every platform prints the same bytes.
void platform_plain_line_ends();

// True when standard error is a terminal that a person watches.
bool platform_stderr_is_terminal();

// True when standard input is a terminal (a person types there).
bool platform_stdin_is_terminal();

// True when standard output is a terminal.
bool platform_stdout_is_terminal();

// True when files can be made in the directory at `path` (platform form, as
// the user named it); false with the reason as the system's last error.
bool platform_dir_writable(const char* path);

// Milliseconds from some fixed point, never going back.
uint64_t platform_milliseconds();

// Ends the process at once, as SIGKILL would: nothing is flushed, removed
// or run. For tests that stop a program at a chosen moment.
[[noreturn]] void platform_kill_self();

// The final pause before the program ends: the command interpreter's PAUSE on
// Windows; elsewhere the same prompt on standard output, waiting for one key
// only when standard input is a terminal.
void platform_pause();

}  // namespace quarnix
