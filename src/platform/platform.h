// The one place that knows the operating system. Everything above it speaks in
// the archive's own terms: entry paths use "\\" as their separator, and the
// working directory is the output root.
#pragma once

#include <cstdint>
#include <cstdio>

// Makes the platform's default output root current: the root of drive C: on
// Windows. Where there is no such root the working directory stays the one the
// program was started from. Nothing is reported.
void platform_enter_start_root();

// Changes the working directory to `path`, given in the platform's own form
// (an `-o` operand, a directory from platform_getcwd). Returns true on success.
bool platform_chdir(const char* path);

// Changes the working directory to `entry_path`, a path in archive form whose
// "\\" separators are mapped to the platform's own. Returns true on success.
bool platform_chdir_entry(const char* entry_path);

// Creates one directory at `entry_path` (archive form, as above). Returns true
// on success; an existing directory is a failure and is left as it is.
bool platform_mkdir_entry(const char* entry_path);

// Creates or truncates the file at `entry_path` (archive form) for binary
// writing, mode "wb". Returns the stream, or null when it cannot be created.
FILE* platform_create_entry_file(const char* entry_path);

// Returns the absolute path of the working directory in a block from malloc,
// which the caller releases with free; null when it cannot be queried.
char* platform_getcwd();

// Opens `path` (platform form, relative to the working directory) for binary
// reading, mode "rb". Returns null when it cannot be opened or names a
// directory.
FILE* platform_open_archive(const char* path);

// Finds the length of the open stream `file` with 64-bit positions: seeks to
// its end, takes the position and seeks back to its start. Returns false when
// any of these fails; `*length` is then unspecified.
bool platform_file_length(FILE* file, uint64_t* length);

enum class LoadResult { kLoaded, kNoMemory, kShortRead };

// Reads the whole of the open stream `file`, positioned at its start and
// `length` bytes long, into one writable block of exactly `length` bytes (at
// least 1 is allocated) and sets `*image` to it. kNoMemory when the block
// cannot be had, kShortRead when fewer than `length` bytes arrive; `*image` is
// then null. Release a loaded image with platform_free_image.
LoadResult platform_load_image(FILE* file, uint64_t length, unsigned char** image);

// Releases an image from platform_load_image of the same `length`.
void platform_free_image(unsigned char* image, uint64_t length);

// The final pause before the program ends: the command interpreter's PAUSE on
// Windows; elsewhere the same prompt on standard output, waiting for one key
// only when standard input is a terminal.
void platform_pause();
