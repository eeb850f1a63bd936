// The end of a writable mount: its changes applied to the archive through
// the library's editor, every entry they do not touch kept byte for byte.
#pragma once

#include <string>

#include "mount_overlay.h"
#include "quarnix/editor.h"

// Applies the changes held in `o` to `o.archive`: entries of removed files
// and directories go, moved ones are renamed (their data copied raw), written
// and new files are packed in (an empty directory made is named on stderr:
// an archive holds files and the directories they need). In one commit of the editor, so that the
// archive is the old one or the new one. Returns true when the archive holds the changes (or there
// were none); false with `*error` (one phrase with the reason) else, the
// archive then as it was.
// `editor` is the archive opened (and locked) when the mount began.
bool commit_overlay(Overlay& o, quarnix::Editor* editor, std::string* error);
