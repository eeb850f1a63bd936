// The entry output of one walk: names in archive order on the walk's thread,
// content (reading, decoding, writing, closing) on a pool of workers, and the
// listing printed in archive order. Used by the walk alone.
#pragma once

#include <cstdint>
#include <string>

#include "archive.h"

struct Extraction;

// Starts the entry output of one walk over `source` below the working
// directory, with `jobs` workers (1: all on the calling thread). Null when
// not even that can be had.
Extraction* extraction_begin(const ByteSource& source, int jobs);

// Handles one entry whose data begin at `data_offset` and lie inside the
// source: `lines` are its listing lines so far, the entry's size lines and
// any failure lines follow them. `entry->name` is rewritten ("/" to "\\"); the
// size fields stay. Returns false when the walk must end here, because an
// earlier entry's data could not be read.
bool extract_entry(Extraction* extraction, _PRE* entry, uint64_t data_offset, std::string lines);

// Prints `text` after the lines of every entry handed over so far, unless
// the walk was ended by a failed read; then nothing is printed.
void extraction_print(Extraction* extraction, const std::string& text);

// Finishes every entry, prints what is left and releases everything.
void extraction_end(Extraction* extraction);
