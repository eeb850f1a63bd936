// PRE archives: the walk over an archive image, the output of each entry and
// the directories its path names.
//
// Layout (all numbers unsigned 32-bit little-endian, offsets from the first
// byte of the file):
//   header, 12 bytes: end_offset (an entry is read only if it begins below
//   it), 4 unread bytes, entry_count (only tested for 0).
//   entries from offset 12, each: uncompressed_size, compressed_size (0 for a
//   stored entry), name_length, crc; then the path field of name_length bytes
//   holding a NUL-terminated path; then the data (compressed_size bytes of LZSS
//   stream, or uncompressed_size bytes verbatim); then pad bytes up to the next
//   multiple of 4.
#pragma once

#include <cstdint>
#include <cstdio>

// One entry's header, and its path inside the archive image (not a copy).
struct _PRE {
    uint32_t uncompressed_size;
    uint32_t compressed_size;
    uint32_t name_length;
    uint32_t crc;
    char* name;
};

// Lists and extracts every entry of the archive image `image[0, length)`,
// which holds a whole archive file and is writable (entry paths are rewritten
// in place). Prints to standard output; reads nothing outside the image. A
// damaged entry is reported in place of its lines and ends the walk; the
// entries before it are handled as usual.
void walk_archive(unsigned char* image, uint32_t length);

// Writes one entry below the working directory (the output root, current again
// on return) and prints its size lines. `data` points at the entry's data,
// which must lie wholly inside the image; `entry->name` is NUL-terminated and
// gets its "/" rewritten to "\\". The size fields of `*entry` are not changed.
void extract_entry(_PRE* entry, unsigned char* data);

// Decodes the compressed entry whose stream of `entry->compressed_size` bytes
// begins at `data` and writes the decoded bytes to `out`. Prints the lines for
// a buffer that cannot be had and for a stream that ends before
// `entry->uncompressed_size` bytes; writes only what was decoded. Returns false
// when the write fell short of that, true otherwise.
bool decompress_out(const unsigned char* data, FILE* out, const _PRE* entry);

// True when `path` may be extracted: it does not begin with a separator ("\\"
// or "/"), holds no ":" and has no component that is exactly "..". Reads up
// to the NUL; changes nothing.
bool check_path(const char* path);

// Makes every directory component of `path` (all but the part after the last
// separator) below the working directory, entering each in turn, and makes the
// starting directory current again on every way out. Runs of separators count
// once; each "/" it passes is rewritten to "\\" in place. Stops at the first
// component that can be neither entered nor created. Nothing is printed.
void mkdirs(char* path);
