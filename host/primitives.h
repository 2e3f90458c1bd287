// The small steps each platform body gives for what host/tree.cpp and
// host/host.cpp write once: making a folder with its parents and removing a
// whole tree (tree_posix.cpp, tree_windows.cpp); finding the file a program
// name starts (process_posix.cpp, process_windows.cpp). Codes are the
// system's, 0 for success. For the host layer's own files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::sys {

// True when |path| is a folder or a link that leads to one.
bool IsFolder(const std::string& path);

// Makes the one folder |path| (POSIX: with the permission bits of |mode|,
// through the umask; Windows: |mode| ignored).
int MakeFolder(const std::string& path, unsigned mode);

// Whether MakeFolder's |code| says that a folder above |path| is missing.
bool IsParentMissing(int code);

// Whether MakeFolder's |code| says that something stands at |path| already.
bool IsTaken(int code);

// An entry as the removal sees it.
struct Entry {
  bool known = false;      // false: not examined yet (Examine tells)
  bool enter = false;      // a folder to empty first; never a link
  std::uint32_t bits = 0;  // what the body removes it by: POSIX mode, Windows attributes
};

// An entry below a folder, as the folder's listing gives it.
struct Child {
  std::string name;
  Entry entry;  // known where the listing tells (Windows), else not (POSIX)
};

// Examines |path| itself, a final link not followed.
int Examine(const std::string& path, Entry* entry);

// The entries of folder |path| into *children. A failure that came part-way
// (*partway set) leaves those read before it in *children; one that did not
// leaves none.
int ListChildren(const std::string& path, std::vector<Child>* children, bool* partway);

// Removes the one entry |path| that Examine or ListChildren described; a
// folder must be empty.
int RemoveEntry(const std::string& path, const Entry& entry);

// Whether |code| says that the entry was gone already.
bool IsGone(int code);

// The value of environment variable |name|; false when it is not set.
bool GetEnv(const char* name, std::string* value);

// True when |path| is there and is no folder, links followed: a file that a
// program name may start.
bool IsFile(const std::string& path);

// The code of a file that is not there.
int NotFoundCode();

}  // namespace host::sys
