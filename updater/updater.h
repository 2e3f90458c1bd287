// The update itself: choosing the package, unpacking it into the staging
// folder, removing old libraries and dumps, moving the new tree into place.
#pragma once

#include <string>

#include "base/error.h"

// True when |path|'s attributes can be read, following links.
bool Exist(const std::string& path);

// Moves the file |src|, or every file below the folder |src|, to the same
// relative place under |dst| by renaming; folders are created on demand. A
// link is moved as a link: it is renamed itself and never followed. A rename
// that fails because another process holds a file for a moment (a virus
// scanner, say) is tried again, for up to 30 s over the whole move, and one
// log line tells when that waiting starts. Returns the first error (for a
// file held longer, the rename's failure as it reads without waiting); what
// was moved before it stays moved.
base::Error Mv(const std::string& src, const std::string& dst);

// Performs the update in the working folder; on failure writes the fatal
// line and ends the process with status 1.
void Updater();
