// The rules that keep a package's entries and links inside the destination
// folder. Pure: paths are compared lexically, nothing is looked up on disk.
// The style parameter lets the Windows rules be tested on every build.
#pragma once

#include <string>
#include <vector>

#include "host/error.h"
#include "host/host.h"

namespace extract {

// A link kept for the end of unpacking: made at |path| (an entry's target),
// pointing at |address| as stored in the package.
struct Link {
  std::string path;
  std::string address;
};

// The target of the entry |name| below the clean destination |root|: the
// join of the two. Refused when it is not inside |root|, or on Windows when a
// component is not a plain file name there (see host::IsPlainWindowsName).
host::Error EntryTarget(const std::string& root, const std::string& name,
                        std::string* target, host::PathStyle style = host::kStyle);

// The existing file a hard link points at: its address joined to |root|,
// refused (as "Create link <path>: ...") when outside or not plain.
host::Error HardLinkTarget(const std::string& root, const Link& link,
                           std::string* existing,
                           host::PathStyle style = host::kStyle);

// Refuses (as "Create link <path>: ...") a symbolic link whose address is
// empty or absolute, is not plain on Windows, leads outside |root| at any
// step when walked from the link's folder, passes through or lies below
// another of the package's links (|all|), or names a folder holding the link.
host::Error CheckSymlink(const std::string& root, const Link& link,
                         const std::vector<Link>& all,
                         host::PathStyle style = host::kStyle);

}  // namespace extract
