// What add, delete and rename share: opening the archive for an edit and
// committing it, with pre's messages.
#pragma once

#include <memory>
#include <string>

#include "edit_options.h"
#include "quarnix/editor.h"

// Opens `archive` for editing with the level and jobs of `args`. Null after
// a message: damage names `pre test` and what to do about it.
std::unique_ptr<quarnix::Editor> open_for_edit(const std::string& archive, const EditArgs& args);

// What commit_edit returns, without a message, when `editor` was to create
// the archive and another program made a file there first: nothing was
// written, and the edit is to be made again on what stands there now.
constexpr int kArchiveMadeMeanwhile = -1;

// Writes the edits of `editor` to `archive`, removing its temporary file if
// a signal stops it. Returns 0, kArchiveMadeMeanwhile, or 1 or 2 after a
// message (1: a file to add failed; 2: the archive could not be written).
int commit_edit(quarnix::Editor& editor, const std::string& archive);
