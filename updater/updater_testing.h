// The file-private steps of the update that the tests call directly, so that
// patterns other than the update's own two, and waits shorter than the
// update's own, can be tried. Not part of the program's interface
// (updater.h): only updater.cpp, which defines them, and the tests include
// this.
#pragma once

#include <cstdint>
#include <string>

#include "host/host.h"

// Takes |lock| for the folder |dir|, waiting while another process holds it:
// tries every |poll| nanoseconds for |wait| nanoseconds, and logs one line
// when it starts to wait. Returns the error to end the update with when the
// lock is still held by another after that. A lock the system cannot give is
// logged and left: the update goes on without it (Ok).
host::Error lockFolder(host::FolderLock* lock, const std::string& dir, std::int64_t wait,
                       std::int64_t poll);

// Deletes the entries of one folder whose names match a wildcard pattern
// such as "./*.dll"; sub-folders are not entered. Reports nothing.
void removeAll(const std::string& pattern);
