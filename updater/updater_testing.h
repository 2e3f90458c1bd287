// The file-private steps of the update that the tests call directly, so that
// patterns other than the update's own two can be tried, the waiting for
// files held by other processes can be run on a clock of the test's own, and
// the wait for another update can be shorter than the update's own; and the
// points where a test may end the update. Not part of the program's
// interface (updater.h): only updater.cpp, which defines the steps, the
// definitions of InterruptionPoint and the tests include this. Named as
// every function a header declares, with a capital; the helpers that stay
// inside updater.cpp are the lower-case ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host.h"

// How long a step of the update waits for files that another process holds
// for a moment (a virus scanner, a search indexer, a sync client opens a
// file right after it is written or while it is renamed), and what it waits
// with. The update takes the host's clock, sleep and logger.
struct Patience {
  std::int64_t left_ns = 0;                     // what the step may still wait, in all
  std::int64_t per_file_ns = 0;                 // the most that one file may take of it
  std::function<bool(int)> transient;           // codes that may pass
  std::function<std::int64_t()> now;            // a monotonic clock
  std::function<void(std::int64_t)> sleep;      // a pause of so many ns
  std::function<void(const std::string&)> log;  // one log line
  // The start of the line logged when the waiting for a file starts, before
  // "<seconds> s: <the failure>".
  std::string words = "retrying for up to";
};

// The move's patience: 30 s in all, any of it for one file.
Patience MovePatience();
// The removal's: 10 s in all, 3 s for one file, so that a library that stays
// loaded costs little and never the time the move has.
Patience RemovalPatience();
// The check before the first change: 30 s in all, any of it for one file,
// for an application that is still closing; its line reads "waiting up to".
Patience CheckPatience();

// Runs |attempt|, which renames over, removes or checks |target|; while it
// fails with a code that may pass, it is run again after pauses that grow
// from 50 ms to 1 s, until it succeeds, fails otherwise, or the time |target|
// may take runs out: then the last failure is returned as it is. A folder at
// |target| is no passing state, so nothing waits for one. One line is logged
// when the waiting starts, in |patience|'s words. The time spent is taken
// from |patience|.
base::Error RetryWhileHeld(const std::function<base::Error()>& attempt, const std::string& target,
                           Patience* patience);

// Mv (updater.h) waiting for held files with |patience|.
base::Error Mv(const std::string& src, const std::string& dst, Patience* patience);

// The locks that keep two updates of one folder apart, held until the
// update ends: this user's, which no other user can take, and the folder's,
// which keeps apart the updates of every user who may change the folder.
struct UpdateLocks {
  host::UserLock user;
  host::FolderLock folder;
};

// Takes |locks| for the folder |dir|, this user's first, waiting while
// another process holds either: tries every |poll| nanoseconds for |wait|
// nanoseconds in all, and logs one line when it starts to wait. Returns the
// error to end the update with when a lock is still held by another after
// that. A lock the system cannot give, or the folder's held by a foreign
// holder (host::FolderLock), is logged and left: the update goes on without
// it (Ok).
base::Error LockFolder(UpdateLocks* locks, const std::string& dir, std::int64_t wait,
                       std::int64_t poll);

// Deletes the entries of one folder whose names match a wildcard pattern
// such as "./*.dll"; sub-folders are not entered. Reports nothing but the
// start of a wait. Without |patience|, with a RemovalPatience of its own.
void RemoveAll(const std::string& pattern);
void RemoveAll(const std::string& pattern, Patience* patience);

// Called by the update each time it reaches one of its steps, named by
// |step|: "unpack" before each read of the package, "remove" before each
// removal of an old library or dump, "rename" before each rename of the
// move, "cleanup" before the staging folder is removed and "package" before
// each package name is deleted. updater.cpp only calls it: the shipped
// program links a definition that does nothing (no_interruptions.cpp), the
// tests' build of the program one that ends the process at a step the test
// chose, as a crash or a kill would, so that a test can see the next run
// finish the update.
void InterruptionPoint(const char* step);
