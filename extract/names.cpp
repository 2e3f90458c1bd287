#include "extract/names.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "base/utf8.h"

namespace extract {
namespace {

using base::Error;
using base::IsWithin;
using base::Ok;
using base::PathStyle;
using base::SamePath;

// Windows compares names without regard to letter case, beyond ASCII too
// ("É" and "é" are one name on NTFS), by a table of its own. So on Windows
// every byte outside ASCII compares equal to every other: two names that may
// be one name to the system are one name here, and a link reached through
// the other spelling is still seen. This can only refuse more packages,
// never fewer.
char fold(char c, PathStyle style) {
  if (style != PathStyle::kWindows) return c;
  if (static_cast<unsigned char>(c) >= 0x80) return static_cast<char>(0x80);
  return base::LowerAscii(c);
}

// The elements of |path| between separators (empty ones included).
std::vector<std::string_view> elements(std::string_view path, PathStyle style) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || base::IsSeparator(path[i], style)) {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// False when |path| holds a NUL byte, which the system would take as its
// end, or on Windows when an element that is not empty, "." or ".." is not a
// name Windows takes literally.
bool plainNames(std::string_view path, PathStyle style) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (style != PathStyle::kWindows) return true;
  for (std::string_view e : elements(path, style)) {
    if (e.empty() || e == "." || e == "..") continue;
    if (!base::IsPlainWindowsName(e)) return false;
  }
  return true;
}

Error tooLong(const std::string& path, std::uint64_t address_size) {
  return Error("Create link " + path + ": target of " + std::to_string(address_size) +
               " bytes is too long for a link");
}

// Refuses |link| for what its address does: "Create link <path>: target
// <address> <why>".
Error refuse(const Link& link, const std::string& why) {
  return Error("Create link " + link.path + ": target " + link.address + " " + why);
}

// Code page 437 from 0x80 on; below that it is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Appends |c| (below U+10000) as UTF-8.
void appendUtf8(std::string* out, char16_t c) {
  if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
  } else {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
  }
  out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

// The package's links as a tree of the elements of their paths below the
// root. Each link is checked by walking up from its own node and then along
// its address, one element at a time, instead of comparing paths with every
// other link.
class LinkTree {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;
  static constexpr std::size_t kRoot = 0;

  explicit LinkTree(PathStyle style) : edges_(EdgeLess{style}) { nodes_.push_back({}); }

  // The node of the clean relative path |rel|, made with its parents, and
  // |link| recorded there unless another link already is.
  std::size_t Insert(std::string_view rel, const Link* link, PathStyle style) {
    std::size_t node = kRoot;
    for (std::string_view e : elements(rel, style)) {
      if (e.empty()) continue;
      auto [it, added] = edges_.try_emplace({node, e}, nodes_.size());
      if (added) nodes_.push_back({node, nodes_[node].depth + 1, nullptr});
      node = it->second;
    }
    if (!nodes_[node].link) nodes_[node].link = link;
    return node;
  }

  // The child of |node| named |name|, or kNone.
  std::size_t Child(std::size_t node, std::string_view name) const {
    auto it = edges_.find({node, name});
    return it == edges_.end() ? kNone : it->second;
  }

  std::size_t Parent(std::size_t node) const { return nodes_[node].parent; }
  std::size_t Depth(std::size_t node) const { return nodes_[node].depth; }
  const Link* LinkAt(std::size_t node) const { return nodes_[node].link; }

  // The ancestor of |node| (or |node| itself) at |depth|.
  std::size_t AncestorAt(std::size_t node, std::size_t depth) const {
    while (Depth(node) > depth) node = Parent(node);
    return node;
  }

 private:
  struct Node {
    std::size_t parent = kNone;
    std::size_t depth = 0;
    const Link* link = nullptr;  // the first link made here
  };
  using Edge = std::pair<std::size_t, std::string_view>;  // parent, name
  struct EdgeLess {
    PathStyle style;
    bool operator()(const Edge& a, const Edge& b) const {
      if (a.first != b.first) return a.first < b.first;
      const std::size_t n = std::min(a.second.size(), b.second.size());
      for (std::size_t i = 0; i < n; ++i) {
        const char x = fold(a.second[i], style), y = fold(b.second[i], style);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
      }
      return a.second.size() < b.second.size();
    }
  };

  std::vector<Node> nodes_;
  std::map<Edge, std::size_t, EdgeLess> edges_;  // names view the links' paths
};

// Refuses an address that no link may have, and a link at |node| (kNone:
// outside |root|) that would be the destination folder itself (an entry
// named "." or "a/..") or lie outside it.
Error checkAddress(const std::string& root, const Link& link, std::size_t node, PathStyle style) {
  if (link.address.empty()) return Error("Create link " + link.path + ": empty target");
  if (!plainNames(link.address, style))
    return refuse(link, "is not a plain file name on this system");
  if (!base::FitsPathLimit(link.address, style)) return tooLong(link.path, link.address.size());
  if (base::IsAbsolute(link.address, style)) return refuse(link, "is absolute");
  if (node == LinkTree::kNone || node == LinkTree::kRoot)
    return refuse(link, "leads outside " + root);
  return Ok();
}

// Walks the address of the link at |node| as the system will, one element
// at a time from the link's folder: every step must stay at |floor| (the
// depth of |bound|) or below and must not enter a link. Past the names the
// tree knows, only the depth counts: no link is there.
Error walkAddress(const Link& link, std::size_t node, const LinkTree& tree, std::size_t floor,
                  const std::string& bound, PathStyle style) {
  std::size_t at = tree.Parent(node);
  if (tree.Depth(at) < floor) return refuse(link, "leads outside " + bound);
  std::size_t beyond = 0;
  for (std::string_view e : elements(link.address, style)) {
    if (e.empty() || e == ".") continue;
    if (beyond > 0) {
      if (e == "..")
        --beyond;
      else
        ++beyond;
      continue;
    }
    if (e == "..") {
      if (tree.Depth(at) == floor) return refuse(link, "leads outside " + bound);
      at = tree.Parent(at);
    } else {
      const std::size_t child = tree.Child(at, e);
      if (child == LinkTree::kNone) {
        beyond = 1;
        continue;
      }
      at = child;
    }
    if (const Link* other = tree.LinkAt(at))
      return refuse(link, "passes through the link " + other->path);
  }
  if (beyond == 0 && tree.Depth(at) <= tree.Depth(node) &&
      tree.AncestorAt(node, tree.Depth(at)) == at)
    return refuse(link, "names a folder holding the link");
  return Ok();
}

// Checks one link, which sits at |node| of |tree| (kNone: outside |root|).
Error checkSymlink(const std::string& root, const std::string& top, const Link& link,
                   std::size_t node, const LinkTree& tree, PathStyle style) {
  if (Error err = checkAddress(root, link, node, style)) return err;
  // The links it lies below, and whether it is part of the installed tree.
  const Link* above = nullptr;
  for (std::size_t n = tree.Parent(node); n != LinkTree::kNone; n = tree.Parent(n))
    if (tree.LinkAt(n)) above = tree.LinkAt(n);
  if (above) return Error("Create link " + link.path + ": lies below the link " + above->path);
  const bool installed = tree.AncestorAt(node, 1) == tree.Child(LinkTree::kRoot, kTopFolder);
  return walkAddress(link, node, tree, installed ? 1 : 0, installed ? top : root, style);
}

}  // namespace

std::string ZipEntryName(std::string_view stored, bool utf8) {
  if (utf8 || base::IsValidUtf8(stored)) return std::string(stored);
  std::string name;
  name.reserve(stored.size() * 2);
  for (char c : stored) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      name.push_back(c);
    else
      appendUtf8(&name, kCp437High[b - 0x80]);
  }
  return name;
}

Error EntryTarget(const std::string& root, const std::string& name, std::string* target,
                  PathStyle style) {
  if (!plainNames(name, style))
    return Error("Unpack " + name + ": not a plain file name on this system");
  *target = base::Join(root, name, style);
  if (!IsWithin(*target, root, style))
    return Error("Unpack " + name + ": path leads outside " + root);
  return Ok();
}

Error CheckLinkSize(const std::string& path, std::uint64_t address_size, PathStyle style) {
  if (address_size > base::PathLimitBytes(style)) return tooLong(path, address_size);
  if (!base::FitsPathLimit(path, style))
    return Error("Create link " + path + ": path too long for a link");
  return Ok();
}

Error HardLinkTarget(const std::string& root, const Link& link, std::string* existing,
                     PathStyle style) {
  if (link.address.empty() || !plainNames(link.address, style))
    return refuse(link, "is not a plain file name on this system");
  if (!base::FitsPathLimit(link.address, style)) return tooLong(link.path, link.address.size());
  *existing = base::Join(root, link.address, style);
  // A link that is installed must lead to a file that is installed too.
  const std::string top = base::Join(root, kTopFolder, style);
  const std::string& bound = IsWithin(link.path, top, style) ? top : root;
  if (!IsWithin(*existing, bound, style) || SamePath(*existing, bound, style))
    return refuse(link, "leads outside " + bound);
  return Ok();
}

Error CheckSymlinks(const std::string& root, const std::vector<Link>& links, PathStyle style) {
  const std::string top = base::Join(root, kTopFolder, style);
  LinkTree tree(style);
  std::vector<std::size_t> nodes;
  nodes.reserve(links.size());
  for (const Link& link : links) {
    std::size_t node = LinkTree::kNone;
    if (IsWithin(link.path, root, style)) {
      std::string_view rel(link.path);
      rel.remove_prefix(root.size());
      node = tree.Insert(rel, &link, style);
    }
    nodes.push_back(node);
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (Error err = checkSymlink(root, top, links[i], nodes[i], tree, style)) return err;
  }
  return Ok();
}

}  // namespace extract
