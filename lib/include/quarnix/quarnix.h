// Quarnix: reads, extracts and writes PRE archives. The one include a user
// needs; everything is in namespace quarnix. The library prints nothing, reads
// no environment variable, never uses or changes the working directory and
// throws no exception: every failure is a Status.
#pragma once

#include "quarnix/archive.h"
#include "quarnix/crc32.h"
#include "quarnix/editor.h"
#include "quarnix/extract.h"
#include "quarnix/lzss.h"
#include "quarnix/status.h"
#include "quarnix/version.h"
#include "quarnix/writer.h"
