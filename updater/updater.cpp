// The update: choose the package, unpack it into the staging folder, remove
// the old libraries and dumps, move the new tree over the installation and
// clean up. Also the file-tree operations the update is made of.

#include "updater/updater.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "host/log.h"
#include "updater/updater_testing.h"

namespace {

constexpr const char* kZipPackage = "./veldrin.zip";
constexpr const char* kTarPackage = "./veldrin.tar.gz";
constexpr const char* kStaging = "./veldrin_update";
constexpr const char* kStagedTree = "./veldrin_update/veldrin";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// What Mv knows as it walks: the folders it is inside of, by identity, so
// that a link back to one of them ends the walk with an error instead of
// recursing for ever; and the destination folder it made last, which the
// next files of the same folder need not make again.
struct Walk {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ancestors;
  std::string made;
};

host::Error mv(const std::string& src, const std::string& dst, Walk* walk) {
  host::FileInfo info;
  if (host::Error err = host::Stat(src, &info)) return err;
  if (!info.is_dir) {
    const std::string dir = host::Dir(dst, host::kStyle);
    if (dir != walk->made) {
      if (host::Error err = host::MkdirAll(dir, 0755)) return err;
      walk->made = dir;
    }
    return host::Rename(src, dst);
  }
  auto& ancestors = walk->ancestors;
  const std::pair<std::uint64_t, std::uint64_t> me{info.volume, info.id};
  if (std::find(ancestors.begin(), ancestors.end(), me) != ancestors.end())
    return host::Error("open " + src + ": a link leads back into a folder being moved");
  std::vector<std::string> names;
  if (host::Error err = host::ListDir(src, &names)) return err;
  std::sort(names.begin(), names.end());
  ancestors.push_back(me);
  for (const std::string& name : names) {
    host::Error err =
        mv(host::Join(src, name, host::kStyle), host::Join(dst, name, host::kStyle), walk);
    if (err) return err;
  }
  ancestors.pop_back();
  return host::Ok();
}

host::Error unpack(const std::string& package, bool zip) {
  host::InputFile file;
  if (host::Error err = file.Open(package)) return err;
  host::Error err = host::Ok();
  if (zip) {
    extract::FileSource source(file);
    err = extract::UnpackZip(source, kStaging);
  } else {
    extract::FileStream stream(file);
    err = extract::UnpackGzip(stream, kStaging);
  }
  (void)file.Close();
  return err;
}

}  // namespace

bool Exist(const std::string& path) {
  host::FileInfo info;
  return !host::Stat(path, &info);
}

void removeAll(const std::string& pattern) {
  // Split at the last separator: "./*.dll" is the folder "." and "*.dll".
  std::size_t cut = pattern.size();
  while (cut > 0 && !host::IsSeparator(pattern[cut - 1], host::kStyle)) --cut;
  std::string dir = pattern.substr(0, cut);
  const std::string name_pattern = pattern.substr(cut);
  if (!dir.empty()) dir.pop_back();
  if (dir.empty()) dir = ".";

  bool malformed = false;
  host::Match(name_pattern, "", host::kStyle, &malformed);
  if (malformed) return;
  std::vector<std::string> names;
  if (host::ListDir(dir, &names)) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!host::Match(name_pattern, name, host::kStyle)) continue;
    (void)host::Remove(host::Join(dir, name, host::kStyle));
  }
}

host::Error Mv(const std::string& src, const std::string& dst) {
  Walk walk;
  return mv(src, dst, &walk);
}

void Updater() {
  const std::vector<std::string> args = host::Arguments();
  std::string package;
  if (args.size() == 2 && Exist(args[1])) {
    package = args[1];
  } else if (Exist(kZipPackage)) {
    package = kZipPackage;
  } else if (Exist(kTarPackage)) {
    package = kTarPackage;
  } else {
    host::Fatal({"no update"});
  }
  host::Log({"updating from", package});

  const bool zip = EndsWith(package, ".zip");
  if (zip || EndsWith(package, ".tar.gz")) {
    (void)host::RemoveAll(kStaging);
    if (host::Error err = unpack(package, zip)) host::Fatal({err.text});
  }

  removeAll("./*.dll");
  removeAll("./*.dmp");
  if (host::Error err = Mv(kStagedTree, "./")) host::Fatal({err.text});

  (void)host::RemoveAll(kStaging);
  (void)host::RemoveAll(kZipPackage);
  (void)host::RemoveAll(kTarPackage);
}
