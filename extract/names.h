// The rules that keep a package's entries and links inside the destination
// folder, and the links of the installed tree inside that tree. Pure: paths
// are compared lexically, nothing is looked up on disk. The style parameter
// lets the Windows rules be tested on every build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/host.h"

namespace extract {

// The package's top folder below the destination: the tree that is installed.
// A link inside it must stay inside it, so that it still does once the tree
// has been moved into the application folder.
inline constexpr std::string_view kTopFolder = "veldrin";

// A link kept for the end of unpacking: made at |path| (an entry's target),
// pointing at |address| as stored in the package.
struct Link {
  std::string path;
  std::string address;
};

// The name of a ZIP entry as UTF-8: as stored when the entry says it is
// UTF-8 (|utf8|: general-purpose bit 11) or when it is valid UTF-8 anyway,
// else read as code page 437, as the format defines for such names.
std::string ZipEntryName(std::string_view stored, bool utf8);

// The target of the entry |name| below the clean destination |root|: the
// join of the two. Refused when the name holds a NUL byte, when the target is
// not inside |root|, or on Windows when a component is not a plain file name
// there (see base::IsPlainWindowsName; names that are not UTF-8 included).
base::Error EntryTarget(const std::string& root, const std::string& name, std::string* target,
                        base::PathStyle style = host::kStyle);

// Refuses (as "Create link <path>: ...") a link whose address of
// |address_size| bytes, or whose own |path|, is longer than a system of
// |style| makes a link with (see base::PathLimitBytes and FitsPathLimit).
// Called as soon as a link is read, so that such a link is never kept.
base::Error CheckLinkSize(const std::string& path, std::uint64_t address_size,
                          base::PathStyle style = host::kStyle);

// The existing file a hard link points at: its address joined to |root|.
// Refused (as "Create link <path>: ...") when the address is empty, holds a
// NUL byte, is too long or not plain, or when the file is not inside |root|
// or, for a link inside the top folder, not inside that folder.
base::Error HardLinkTarget(const std::string& root, const Link& link, std::string* existing,
                           base::PathStyle style = host::kStyle);

// Refuses (as "Create link <path>: ...") the first of |links| whose address
// is empty, absolute, too long, holds a NUL byte or is not plain on Windows;
// that leads outside |root| at any step when walked from the link's folder
// (outside the top folder for a link inside it); that passes through or lies
// below another of the |links|; or that names a folder holding the link.
// Each link is walked once, so the time grows with the length of the paths
// and addresses (and the logarithm of the number of links), not with their
// product.
base::Error CheckSymlinks(const std::string& root, const std::vector<Link>& links,
                          base::PathStyle style = host::kStyle);

}  // namespace extract
