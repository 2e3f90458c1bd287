// libFuzzer harness of the rules that keep entries and links inside the
// staging folder, for both path styles (so the Windows rules are fuzzed on
// Linux too). The input is an entry name and a link address separated by a
// NUL byte; its first byte picks the style. Built with -DUPDATER_FUZZ=ON
// (fuzz/README.md).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "extract/names.h"
#include "fuzz/fuzz_input.h"

namespace {

using base::PathStyle;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "names_fuzz: %s: [%.*s] [%.*s]\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool HasDotDot(std::string_view path, PathStyle style) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || base::IsSeparator(path[i], style)) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// A path the rules let through must be clean, inside |root| and free of "..".
void CheckInside(const char* what, const std::string& path, const std::string& root,
                 PathStyle style) {
  if (base::Clean(path, style) != path) Fail("not clean", what, path);
  if (!base::IsWithin(path, root, style)) Fail("outside", what, path);
  if (HasDotDot(path, style)) Fail("climbs", what, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StyledPair input;
  if (!fuzz::ReadStyledPair(data, size, &input)) return 0;
  const PathStyle style = input.style;
  const std::string name(input.first);
  const std::string address(input.second);

  // Cleaning is idempotent: a clean path cleans to itself.
  for (const std::string& p : {name, address}) {
    const std::string once = base::Clean(p, style);
    if (base::Clean(once, style) != once) Fail("clean twice", p, once);
  }

  const std::string root = base::Clean("./veldrin_update", style);
  std::string target;
  if (extract::EntryTarget(root, name, &target, style)) return 0;
  CheckInside("entry", target, root, style);

  const extract::Link link{target, address};
  std::string existing;
  if (!extract::HardLinkTarget(root, link, &existing, style)) {
    CheckInside("hard link", existing, root, style);
    if (existing == root) Fail("hard link to the root", address);
  }
  const std::vector<extract::Link> all{link};
  if (!extract::CheckSymlinks(root, all, style)) {
    const std::string resolved = base::Join(base::Dir(target, style), address, style);
    CheckInside("symlink", resolved, root, style);
    if (base::IsWithin(target, resolved, style)) Fail("link inside its target", target, address);
  }
  return 0;
}
