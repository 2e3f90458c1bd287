#include "extract/names.h"

#include <string_view>

namespace extract {
namespace {

using host::Error;
using host::IsWithin;
using host::Ok;
using host::PathStyle;
using host::SamePath;

// The elements of |path| between separators (empty ones included).
std::vector<std::string_view> Elements(std::string_view path, PathStyle style) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || host::IsSeparator(path[i], style)) {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// True when every element that is not empty, "." or ".." is a name Windows
// takes literally (always true on POSIX).
bool PlainNames(std::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return true;
  for (std::string_view e : Elements(path, style)) {
    if (e.empty() || e == "." || e == "..") continue;
    if (!host::IsPlainWindowsName(e)) return false;
  }
  return true;
}

bool IsAbsolute(std::string_view path, PathStyle style) {
  if (path.empty()) return false;
  if (host::IsSeparator(path[0], style)) return true;
  return style == PathStyle::kWindows && path.size() >= 2 && path[1] == ':';
}

}  // namespace

Error EntryTarget(const std::string& root, const std::string& name,
                  std::string* target, PathStyle style) {
  if (!PlainNames(name, style))
    return Error("Unpack " + name + ": not a plain file name on this system");
  *target = host::Join(root, name, style);
  if (!IsWithin(*target, root, style))
    return Error("Unpack " + name + ": path leads outside " + root);
  return Ok();
}

Error HardLinkTarget(const std::string& root, const Link& link, std::string* existing,
                     PathStyle style) {
  const std::string message = "Create link " + link.path + ": target " + link.address;
  if (link.address.empty() || !PlainNames(link.address, style))
    return Error(message + " is not a plain file name on this system");
  *existing = host::Join(root, link.address, style);
  if (!IsWithin(*existing, root, style) || SamePath(*existing, root, style))
    return Error(message + " leads outside " + root);
  return Ok();
}

Error CheckSymlink(const std::string& root, const Link& link, const std::vector<Link>& all,
                   PathStyle style) {
  const std::string message = "Create link " + link.path + ": target " + link.address;
  if (link.address.empty()) return Error("Create link " + link.path + ": empty target");
  if (!PlainNames(link.address, style))
    return Error(message + " is not a plain file name on this system");
  if (IsAbsolute(link.address, style)) return Error(message + " is absolute");
  for (const Link& other : all) {
    if (&other != &link && !SamePath(other.path, link.path, style) &&
        IsWithin(link.path, other.path, style))
      return Error("Create link " + link.path + ": lies below the link " + other.path);
  }
  // Walk the address as the system will, one element at a time from the
  // link's folder: every step must stay inside and must not enter a link.
  // A link that would be the destination folder itself (an entry named "."
  // or "a/..") starts outside.
  std::string at = host::Dir(link.path, style);
  if (!IsWithin(at, root, style)) return Error(message + " leads outside " + root);
  for (std::string_view e : Elements(link.address, style)) {
    if (e.empty() || e == ".") continue;
    at = e == ".." ? host::Dir(at, style) : host::Join(at, e, style);
    if (!IsWithin(at, root, style)) return Error(message + " leads outside " + root);
    for (const Link& other : all)
      if (SamePath(at, other.path, style))
        return Error(message + " passes through the link " + other.path);
  }
  if (IsWithin(link.path, at, style))
    return Error(message + " names a folder holding the link");
  return Ok();
}

}  // namespace extract
