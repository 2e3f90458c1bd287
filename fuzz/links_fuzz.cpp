// libFuzzer harness of the link rules over all the links of one package, in
// both path styles. The links the extractor would make are made, in order, in
// a model of the file system, and then followed as a system follows them:
// every link must lie inside the staging folder and lead inside it at every
// step, and none may lead to a folder that holds it. On Windows, where names
// differ only in letter case name the same file, the model folds case, and
// both ways of following a relative address are tried: element by element
// (".." after a link is the parent of where it led, as on POSIX) and joined
// to the link's folder and cleaned first.
//
// The input is a style byte (even POSIX, odd Windows), then entry names and
// link addresses in turn, each ended by a NUL byte. Packages of many links
// and long names are wanted (fuzz/links_fuzz.options). Built with
// -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "extract/names.h"

namespace {

using base::PathStyle;
using Path = std::vector<std::string>;  // elements below the working folder

constexpr int kMaxFollow = 40;  // links one lookup follows before ELOOP

struct Model {
  PathStyle style;
  Path root;
  std::map<Path, std::string> links;  // where a made link lies: its address
};

enum class Walk { kInside, kOutside, kLoop };

const std::vector<extract::Link>* g_links = nullptr;  // the input's, for a report

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "links_fuzz: %s\n", what.c_str());
  for (std::size_t i = 0; g_links && i < g_links->size() && i < 50; ++i)
    std::fprintf(stderr, "  %s -> %s\n", (*g_links)[i].path.c_str(), (*g_links)[i].address.c_str());
  std::abort();
}

// Appends the code point |c| as UTF-8.
void PutUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One element as the file system compares it: on Windows without regard to
// letter case, Unicode letters included. A letter whose capital would be
// ASCII although it is not (dotless i, long s) is left alone: not every
// Windows version folds those alike.
std::string Fold(std::string_view e, PathStyle style) {
  if (style == PathStyle::kPosix) return std::string(e);
  std::string out;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < e.size();) {
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, e.data() + i, e.size() - i, &state);
    if (n == 0 || n > e.size() - i) {  // not UTF-8 here: the byte as it is
      out.push_back(e[i++]);
      state = {};
      continue;
    }
    const wchar_t upper = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    PutUtf8(c >= 0x80 && upper < 0x80 ? c : upper, &out);
    i += n;
  }
  return out;
}

std::vector<std::string_view> Elements(std::string_view path, PathStyle style) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || base::IsSeparator(path[i], style)) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool StartsWith(const Path& path, const Path& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// Follows |address| from the folder |at| one element at a time, entering the
// made links it meets. Outside as soon as a step leaves the staging folder.
Walk Follow(const Model& m, Path at, std::string_view address, int* budget, Path* end) {
  for (std::string_view e : Elements(address, m.style)) {
    if (e == ".") continue;
    if (e == "..") {
      if (at.empty()) return Walk::kOutside;
      at.pop_back();
    } else {
      at.push_back(Fold(e, m.style));
      const auto link = m.links.find(at);
      if (link != m.links.end()) {
        if (--*budget < 0) return Walk::kLoop;
        at.pop_back();
        const Walk w = Follow(m, at, link->second, budget, &at);
        if (w != Walk::kInside) return w;
      }
    }
    if (!StartsWith(at, m.root)) return Walk::kOutside;
  }
  *end = std::move(at);
  return Walk::kInside;
}

// Follows |address| as joined to the folder |at| and cleaned before any
// element is looked at; the links met are entered the same way.
Walk FollowCleaned(const Model& m, const Path& at, std::string_view address, int* budget,
                   Path* end) {
  std::string joined;
  for (const std::string& e : at) joined += e + "\\";
  joined += address;
  const std::string cleaned = base::Clean(joined, m.style);
  Path here;
  for (std::string_view e : Elements(cleaned, m.style)) {
    if (e == ".") continue;
    if (e == "..") return Walk::kOutside;  // above the working folder
    here.push_back(Fold(e, m.style));
    const auto link = m.links.find(here);
    if (link != m.links.end()) {
      if (--*budget < 0) return Walk::kLoop;
      here.pop_back();
      const Walk w = FollowCleaned(m, here, link->second, budget, &here);
      if (w != Walk::kInside) return w;
    }
  }
  if (!StartsWith(here, m.root)) return Walk::kOutside;
  *end = std::move(here);
  return Walk::kInside;
}

// True when something lies at |place|: a link, or a folder that holds one.
bool Taken(const Model& m, const Path& place) {
  const auto next = m.links.lower_bound(place);
  return next != m.links.end() && StartsWith(next->first, place);
}

// How many of |links| the extractor makes: all of them when the rules take
// them all, none otherwise. So that refused packages are not wasted, the
// longest first part the rules take stands for a package of its own (fewer
// links are never refused where more are taken).
std::size_t Accepted(const std::string& root, const std::vector<extract::Link>& links,
                     PathStyle style) {
  if (!extract::CheckSymlinks(root, links, style)) return links.size();
  std::size_t taken = 0, refused = links.size();
  while (refused - taken > 1) {
    const std::size_t mid = taken + (refused - taken) / 2;
    const std::vector<extract::Link> part(links.begin(), links.begin() + mid);
    (extract::CheckSymlinks(root, part, style) ? refused : taken) = mid;
  }
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) Fail("no C.UTF-8 locale");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const PathStyle style = data[0] & 1 ? PathStyle::kWindows : PathStyle::kPosix;
  const std::string root = base::Clean("./veldrin_update", style);
  std::vector<extract::Link> links;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  g_links = &links;
  while (true) {
    const std::size_t name_end = rest.find('\0');
    if (name_end == std::string_view::npos) break;
    const std::size_t address_end = rest.find('\0', name_end + 1);
    if (address_end == std::string_view::npos) break;
    const std::string name(rest.substr(0, name_end));
    const std::string address(rest.substr(name_end + 1, address_end - name_end - 1));
    rest.remove_prefix(address_end + 1);
    std::string target;
    if (extract::EntryTarget(root, name, &target, style)) continue;
    links.push_back({target, address});
  }

  const std::size_t accepted = Accepted(root, links, style);
  Model m{style, {}, {}};
  for (std::string_view e : Elements(root, style)) m.root.push_back(Fold(e, style));
  for (std::size_t i = 0; i < accepted; ++i) {
    const extract::Link& link = links[i];
    Path folder;
    int budget = kMaxFollow;
    const Walk w = Follow(m, {}, base::Dir(link.path, style), &budget, &folder);
    if (w == Walk::kOutside) Fail("made outside: " + link.path);
    if (w == Walk::kLoop) break;  // the system cannot make it
    folder.push_back(Fold(base::Base(link.path, style), style));
    if (Taken(m, folder)) break;  // the system refuses to make it
    m.links.emplace(std::move(folder), link.address);
  }

  for (const auto& [place, address] : m.links) {
    const Path folder(place.begin(), place.end() - 1);
    const std::string what = " (the link made at element " + place.back() + " -> " + address + ")";
    Path end;
    int budget = kMaxFollow;
    const Walk w = Follow(m, folder, address, &budget, &end);
    if (w == Walk::kOutside) Fail("leads outside, step by step" + what);
    if (w == Walk::kInside && StartsWith(place, end)) Fail("leads to a folder holding it" + what);
    if (style == PathStyle::kWindows) {
      budget = kMaxFollow;
      const Walk c = FollowCleaned(m, folder, address, &budget, &end);
      if (c == Walk::kOutside) Fail("leads outside, cleaned first" + what);
      if (c == Walk::kInside && StartsWith(place, end)) Fail("leads to a folder holding it" + what);
    }
  }
  return 0;
}
