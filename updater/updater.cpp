// The update: choose the package, unpack it into the staging folder, remove
// the old libraries and dumps, move the new tree over the installation and
// clean up. Also the file-tree operations the update is made of.

#include "updater/updater.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "extract/extract.h"
#include "extract/files.h"
#include "host/host.h"
#include "updater/log.h"
#include "updater/updater_testing.h"

namespace {

constexpr const char* kZipPackage = "./veldrin.zip";
constexpr const char* kTarPackage = "./veldrin.tar.gz";
constexpr const char* kStaging = "./veldrin_update";
constexpr const char* kStagedTree = "./veldrin_update/veldrin";
// Files directly in the application folder that the update removes.
constexpr const char* kRemovedNames[] = {"*.dll", "*.dmp"};
// How long an update waits for another one of the same folder to end (a
// second click on "update"), and how often it looks. The other one may be
// unpacking a large package onto a slow or scanned disk; waiting costs
// nothing, and one that is still running after ten minutes is stuck.
constexpr std::int64_t kLockWait = 10 * 60 * 1000000000LL;
constexpr std::int64_t kLockPoll = 100000000;

constexpr std::int64_t kMillisecond = 1000000;
constexpr std::int64_t kSecond = 1000 * kMillisecond;
// The pauses between tries for a held file: short first, as a scanner lets
// go within tens of milliseconds, then longer, for a sync client.
constexpr std::int64_t kFirstPause = 50 * kMillisecond;
constexpr std::int64_t kLongestPause = kSecond;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The folders a walk is inside of, by identity, so that a folder met again
// below itself (a bind mount, say) ends the walk with an error instead of
// recursing for ever.
using Ancestors = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a walk does with each file or link below the source: given the
// source path and the destination path of the same place.
using Visit = std::function<base::Error(const std::string&, const std::string&)>;

// Walks |src| as Mv moves it: a file or a link (never followed) is visited
// with |dst|; a folder is entered and its entries walked in byte order of
// their names, each with |dst| joined with its name. |kind| is what the
// listing of the folder above said of |src|: a file or a link needs no
// further look, nor a folder where listed folders cannot loop. Stops at the
// first error.
base::Error walk(const std::string& src, const std::string& dst, host::EntryKind kind,
                 const Visit& visit, Ancestors* ancestors) {
  if (kind == host::EntryKind::kFile || kind == host::EntryKind::kLink) return visit(src, dst);
  host::FileInfo info;  // identity 0: not looked at
  if (kind != host::EntryKind::kFolder || host::kListedFoldersMayLoop) {
    if (base::Error err = host::Lstat(src, &info)) return err;
    if (!info.is_dir) return visit(src, dst);
  }
  // An identity of 0 is unknown (a folder examined from its listing), not
  // the same as another unknown one.
  const std::pair<std::uint64_t, std::uint64_t> me{info.volume, info.id};
  const bool known = info.id != 0;
  if (known && std::find(ancestors->begin(), ancestors->end(), me) != ancestors->end())
    return base::Error("open " + src + ": the folder lies inside itself");
  std::vector<host::DirEntry> entries;
  if (base::Error err = host::ListDir(src, &entries)) return err;
  std::sort(entries.begin(), entries.end(),
            [](const host::DirEntry& a, const host::DirEntry& b) { return a.name < b.name; });
  if (known) ancestors->push_back(me);
  for (const host::DirEntry& entry : entries) {
    base::Error err = walk(base::Join(src, entry.name, host::kStyle),
                           base::Join(dst, entry.name, host::kStyle), entry.kind, visit, ancestors);
    if (err) return err;
  }
  if (known) ancestors->pop_back();
  return base::Ok();
}

base::Error walk(const std::string& src, const std::string& dst, const Visit& visit) {
  Ancestors ancestors;
  return walk(src, dst, host::EntryKind::kUnknown, visit, &ancestors);
}

// The entries of the application folder by the key the system finds them
// by (on Windows letter case does not count, as base::SamePath compares),
// each with its name as it is on disk.
using FolderNames = std::multimap<std::string, std::string>;

std::string nameKey(const std::string& name) {
  return host::kStyle == base::PathStyle::kWindows ? base::LowerAscii(name) : name;
}

// The application folder's entries, listed once, as RemoveAll lists them. A
// folder that cannot be listed gives none: RemoveAll then removes nothing.
FolderNames listAppFolder() {
  FolderNames folder;
  std::vector<std::string> names;
  if (host::ListDir(".", &names)) return folder;
  for (std::string& name : names) folder.emplace(nameKey(name), std::move(name));
  return folder;
}

// True when RemoveAll is to remove what stands at |dst| before the move
// places a file there. RemoveAll matches the names as they are on disk, with
// letter case significant, while on Windows |dst| names the same entry
// whatever its case: PLUG.DLL stays where the package has plug.dll. An entry
// whose name differs in more than ASCII letter case is not found, and so
// not taken for removed.
bool removedFirst(const std::string& dst, const FolderNames& app) {
  if (base::Dir(dst, host::kStyle) != ".") return false;
  const auto [first, last] = app.equal_range(nameKey(dst));
  if (first == last) return false;
  std::string on_disk = first->second;
  for (auto it = first; it != last; ++it)
    if (it->second == dst) on_disk = dst;  // a folder that tells case apart
  for (const char* pattern : kRemovedNames)
    if (base::Match(pattern, on_disk, host::kStyle)) return true;
  return false;
}

bool isEmptyFolder(const std::string& path) {
  host::FileInfo info;
  std::vector<std::string> names;
  return !host::Lstat(path, &info) && info.is_dir && !host::ListDir(path, &names) && names.empty();
}

// The first element of the relative path |path|: "a" of "a\b\c".
std::string topElement(const std::string& path) {
  std::size_t end = 0;
  while (end < path.size() && !base::IsSeparator(path[end], host::kStyle)) ++end;
  return path.substr(0, end);
}

// Sees, changing nothing, that the move can make or use the folder |dir|
// for the file it renames from |from| to |to|, as Mv would: the folder can be
// found or made, lies on the volume of the staged tree (|domain|, when
// known) and takes new entries. |app| is the application folder's listing.
// *|fresh| tells whether the move makes the folder itself, so that nothing
// can stand in it yet.
base::Error checkDestinationFolder(const std::string& dir, const std::string& from,
                                   const std::string& to, const std::uint64_t* domain,
                                   const FolderNames& app, bool* fresh) {
  *fresh = false;
  // A file that the removal step deletes first is no longer in the way.
  const std::string top = topElement(dir);
  const std::string gone = removedFirst(top, app) && !host::CheckReplace(top) ? top : "";
  std::string existing;
  std::uint64_t there = 0;
  if (base::Error err = host::CheckFolder(dir, gone, &existing, &there)) return err;
  if (existing.empty()) return base::Ok();  // nothing more can be told
  if (domain != nullptr && there != *domain)
    return host::SystemError("rename", from + " " + to, host::CrossVolumeCode());
  if (existing != dir) {  // a folder of the move's own making
    *fresh = true;
    return base::Ok();
  }
  if (base::Error err = host::CheckEntriesReplaceable(dir))
    return host::SystemError("rename", from + " " + to, err.code);
  return base::Ok();
}

// The folders whose entries a move into |destinations| changes: those
// folders, and the folders above them, in which it may make them.
std::vector<std::string> withFoldersAbove(const std::set<std::string>& destinations) {
  std::set<std::string> all;
  for (std::string dir : destinations) {
    while (all.insert(dir).second) {
      std::string above = base::Dir(dir, host::kStyle);
      if (above == dir) break;
      dir = std::move(above);
    }
  }
  return {all.begin(), all.end()};
}

// Sees, changing nothing, that Mv(|src|, |dst|) can place every file: its
// folder can be found or made, and what stands at its place can be replaced.
// The move still meets whatever changes later; this brings its failures that
// can be seen before (a running application, a loaded library, a folder or a
// file in the way, a file mounted over one of the installation, a folder on
// another volume or closed to this process)
// before the first change, in the words the move would use. A file that
// another process holds for a moment (an application still closing, a
// scanner) is looked at again with |patience|; a folder's failures and every
// other failure end the check at once. The folders whose entries the move
// changes go to *|changed|.
base::Error checkMove(const std::string& src, const std::string& dst,
                      std::vector<std::string>* changed, Patience* patience) {
  std::uint64_t domain = 0;
  const bool known = !host::RenameDomain(src, &domain);
  const FolderNames app = listAppFolder();
  std::set<std::string> usable;  // destination folders already checked
  std::set<std::string> fresh;   // those the move makes: nothing stands in them
  base::Error err = walk(src, dst, [&](const std::string& from, const std::string& to) {
    const std::string dir = base::Dir(to, host::kStyle);
    if (usable.count(dir) == 0) {
      bool made = false;
      if (base::Error err =
              checkDestinationFolder(dir, from, to, known ? &domain : nullptr, app, &made))
        return err;
      usable.insert(dir);
      if (made) fresh.insert(dir);
    }
    if (fresh.count(dir) != 0) return base::Ok();
    // RemoveAll takes an empty folder, unless something is mounted on it.
    if (removedFirst(to, app) && isEmptyFolder(to) && !host::IsMountPoint(to)) return base::Ok();
    const auto replaceable = [&]() -> base::Error {
      if (base::Error err = host::CheckReplace(to))
        return host::SystemError("rename", from + " " + to, err.code);
      return base::Ok();
    };
    return RetryWhileHeld(replaceable, to, patience);
  });
  *changed = withFoldersAbove(usable);
  return err;
}

// checkMove waiting for held files with time of its own (CheckPatience).
base::Error checkMove(const std::string& src, const std::string& dst,
                      std::vector<std::string>* changed) {
  Patience patience = CheckPatience();
  return checkMove(src, dst, changed, &patience);
}

// Clears the staging folder so that whatever unpacking leaves there is this
// run's own: a stale tree or a link planted there goes (a link itself, never
// what it leads to); a staging folder that cannot be cleared is an error.
base::Error clearStaging() {
  if (base::Error err = host::RemoveTree(kStaging)) return err;
  host::FileInfo info;
  base::Error err = host::Lstat(kStaging, &info);
  if (!err) return base::Error(std::string("remove ") + kStaging + ": still there");
  if (!host::IsNotFound(err.code)) return err;
  return base::Ok();
}

// Fails unless |path| is a real folder: not a link, not a file.
base::Error plainFolder(const char* path) {
  host::FileInfo info;
  if (base::Error err = host::Lstat(path, &info)) return err;
  if (info.is_link) return base::Error(std::string("no staged tree: ") + path + " is a link");
  if (!info.is_dir) return base::Error(std::string("no staged tree: ") + path + " is not a folder");
  return base::Ok();
}

// The staged tree must be a real folder that this run unpacked; a link there
// would lead the move elsewhere. A missing tree fails first, as the move
// would.
base::Error checkStagedTree() {
  host::FileInfo info;
  if (base::Error err = host::Lstat(kStagedTree, &info)) return err;
  if (base::Error err = plainFolder(kStaging)) return err;
  return plainFolder(kStagedTree);
}

bool isFolder(const std::string& path) {
  host::FileInfo info;
  return !host::Lstat(path, &info) && info.is_dir;
}

Patience hostPatience(std::int64_t total, std::int64_t per_file, const char* words) {
  Patience p;
  p.left_ns = total;
  p.per_file_ns = per_file;
  p.words = words;
  p.transient = host::IsTransient;
  p.now = host::MonotonicNow;
  p.sleep = host::Sleep;
  p.log = [](const std::string& line) { Log({line}); };
  return p;
}

// The package as the extractor reads it, with an interruption point before
// each read: points inside the unpacking, between files and within them.
class PackageSource : public archive::Source {
 public:
  PackageSource(const host::InputFile& file, std::uint64_t size) : file_(file, size) {}
  std::uint64_t Size() const override { return file_.Size(); }
  base::Error ReadAt(std::uint64_t offset, void* buf, std::size_t n,
                     std::size_t* got) const override {
    InterruptionPoint("unpack");
    return file_.ReadAt(offset, buf, n, got);
  }

 private:
  extract::FileSource file_;
};

class PackageStream : public archive::Stream {
 public:
  explicit PackageStream(host::InputFile& file) : file_(file) {}
  base::Error Read(void* buf, std::size_t n, std::size_t* got) override {
    InterruptionPoint("unpack");
    return file_.Read(buf, n, got);
  }

 private:
  extract::FileStream file_;
};

base::Error unpack(const std::string& package, bool zip) {
  host::InputFile file;
  if (base::Error err = file.Open(package)) return err;
  base::Error err = base::Ok();
  std::uint64_t size = 0;
  if (zip) {
    // A ZIP is read from its end: a size it cannot learn is an error.
    err = file.Size(&size);
    if (!err) {
      PackageSource source(file, size);
      err = extract::UnpackZip(source, kStaging);
    }
  } else {
    (void)file.Size(&size);  // unknown (0): nothing is reserved
    PackageStream stream(file);
    err = extract::UnpackGzip(stream, kStaging, size);
  }
  (void)file.Close();  // only read
  return err;
}

}  // namespace

// A scanner lets go of a file within a second or so, a sync client within
// seconds; longer than half a minute is no moment, and the application stays
// down while the update waits.
Patience MovePatience() { return hostPatience(30 * kSecond, 30 * kSecond, "retrying for up to"); }

Patience RemovalPatience() { return hostPatience(10 * kSecond, 3 * kSecond, "retrying for up to"); }

// The application that started the update is closing meanwhile: saving its
// state, ending its connections, which takes a few seconds, on a slow or busy
// machine ten or more. The person who asked for the update sees no
// application while the check waits, and gives up on it not much later than
// half a minute.
Patience CheckPatience() { return hostPatience(30 * kSecond, 30 * kSecond, "waiting up to"); }

base::Error RetryWhileHeld(const std::function<base::Error()>& attempt, const std::string& target,
                           Patience* patience) {
  base::Error err = attempt();
  if (!err || !patience->transient(err.code)) return err;
  // Access denied by a folder in the way (a rename onto it, its removal)
  // lasts as long as the folder.
  if (isFolder(target)) return err;
  const std::int64_t allowed = std::min(patience->left_ns, patience->per_file_ns);
  if (allowed <= 0) return err;
  const std::int64_t seconds = (allowed + kSecond - 1) / kSecond;
  patience->log(patience->words + " " + std::to_string(seconds) + " s: " + err.text);
  const std::int64_t start = patience->now();
  std::int64_t pause = kFirstPause;
  for (;;) {
    const std::int64_t left = allowed - (patience->now() - start);
    if (left <= 0) break;
    patience->sleep(std::min(pause, left));
    pause = std::min(2 * pause, kLongestPause);
    err = attempt();
    if (!err || !patience->transient(err.code)) break;
  }
  patience->left_ns -= std::min(patience->now() - start, patience->left_ns);
  return err;
}

namespace {

// One try at |lock|, the folder's own: *done once it is taken or left (a
// lock the system cannot give, or one a foreign holder keeps), which is
// logged.
void tryFolderLock(host::FolderLock* lock, const std::string& dir, bool* done) {
  bool taken = false, foreign = false;
  if (base::Error err = lock->TryLock(dir, &taken, &foreign)) {
    // A system that cannot give the lock (flock on NFS, say) is no
    // reason to refuse the update: it runs without it, and the log says so.
    Log({"updating without the folder's lock:", err.text});
    *done = true;
  } else if (foreign) {
    // Whoever may read the folder can take its lock first; a holder that is
    // no update that may change the folder holds none off. This user's lock
    // still keeps its updates apart.
    Log(
        {"updating without the folder's lock: another user who cannot change this folder holds "
         "it"});
    *done = true;
  } else {
    *done = taken;
  }
}

}  // namespace

base::Error LockFolder(UpdateLocks* locks, const std::string& dir, std::int64_t wait,
                       std::int64_t poll) {
  const std::string seconds = std::to_string(wait / 1000000000) + " s";
  // This user's lock first: no other user can hold it, so whatever happens
  // to the folder's, two updates of this user never run at once.
  bool mine = false, folder = false;
  for (std::int64_t waited = 0;; waited += poll) {
    if (!mine) {
      if (base::Error err = locks->user.TryLock(dir, &mine)) {
        Log({"updating without this user's lock:", err.text});
        mine = true;
      }
    }
    if (mine && !folder) tryFolderLock(&locks->folder, dir, &folder);
    if (mine && folder) return base::Ok();
    if (waited >= wait)
      return base::Error("another update of this folder was still running after " + seconds);
    if (waited == 0)
      Log({"another update of this folder is running; waiting up to", seconds, "for it to end"});
    host::Sleep(poll);
  }
}

bool Exist(const std::string& path) {
  host::FileInfo info;
  return !host::Stat(path, &info);
}

void RemoveAll(const std::string& pattern) {
  Patience patience = RemovalPatience();
  RemoveAll(pattern, &patience);
}

void RemoveAll(const std::string& pattern, Patience* patience) {
  // Split at the last separator: "./*.dll" is the folder "." and "*.dll".
  std::size_t cut = pattern.size();
  while (cut > 0 && !base::IsSeparator(pattern[cut - 1], host::kStyle)) --cut;
  std::string dir = pattern.substr(0, cut);
  const std::string name_pattern = pattern.substr(cut);
  if (!dir.empty()) dir.pop_back();
  if (dir.empty()) dir = ".";

  bool malformed = false;
  base::Match(name_pattern, "", host::kStyle, &malformed);
  if (malformed) return;
  std::vector<std::string> names;
  if (host::ListDir(dir, &names)) return;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!base::Match(name_pattern, name, host::kStyle)) continue;
    const std::string path = base::Join(dir, name, host::kStyle);
    InterruptionPoint("remove");
    // A file left behind stays as it was: the move replaces it or fails.
    (void)RetryWhileHeld([&path] { return host::Remove(path); }, path, patience);
  }
}

base::Error Mv(const std::string& src, const std::string& dst) {
  Patience patience = MovePatience();
  return Mv(src, dst, &patience);
}

base::Error Mv(const std::string& src, const std::string& dst, Patience* patience) {
  // The destination folder made last: the files that follow in the same
  // folder need not make it again.
  std::string made;
  return walk(src, dst, [&](const std::string& from, const std::string& to) {
    const std::string dir = base::Dir(to, host::kStyle);
    if (dir != made) {
      if (base::Error err = host::MkdirAll(dir, 0755)) return err;
      made = dir;
    }
    InterruptionPoint("rename");
    return RetryWhileHeld([&] { return host::Rename(from, to); }, to, patience);
  });
}

namespace {

// The package to install: the argument when it names an existing path, else
// the first default package that exists. Ends the update when there is none.
std::string choosePackage() {
  const std::vector<std::string> args = host::Arguments();
  if (args.size() == 2 && Exist(args[1])) return args[1];
  if (Exist(kZipPackage)) return kZipPackage;
  if (Exist(kTarPackage)) return kTarPackage;
  Fatal({"no update"});
}

// Unpacks |package| into the staging folder and sees that every file of its
// tree can be placed, changing nothing in the application folder; then has
// every unpacked file on the disk. Ends the update on any failure. The
// folders whose entries the move changes go to *|changed|.
void stage(const std::string& package, host::DiskSync* disk, std::vector<std::string>* changed) {
  const bool zip = endsWith(package, ".zip");
  if (!zip && !endsWith(package, ".tar.gz"))
    Fatal({"Unpack " + package + ": the name ends neither in .zip nor in .tar.gz"});
  if (base::Error err = clearStaging()) Fatal({err.text});
  // Opened before the first write, so that it reports every failed write-back.
  if (base::Error err = disk->Open(".")) Fatal({err.text});
  if (base::Error err = unpack(package, zip)) Fatal({err.text});
  if (base::Error err = checkStagedTree()) Fatal({err.text});
  if (base::Error err = checkMove(kStagedTree, "./", changed)) Fatal({err.text});
  // A file is published by its rename: its data and size must be on the disk
  // before then, or a power cut could leave it empty in the installation.
  if (base::Error err = disk->Commit({kStaging}))
    Fatal({base::Wrap("Write the unpacked files to disk", err).text});
}

// Removes the old libraries and dumps and moves the staged tree into place,
// on the disk when this returns. Ends the update when the move fails.
void install(host::DiskSync* disk, const std::vector<std::string>& changed) {
  // Files that another process holds for a moment are waited for, the
  // removal and the move each with time of its own: a library that stays
  // loaded cannot use up what the move needs.
  Patience removal = RemovalPatience();
  for (const char* pattern : kRemovedNames) RemoveAll(std::string("./") + pattern, &removal);
  Patience move = MovePatience();
  if (base::Error err = Mv(kStagedTree, "./", &move)) Fatal({err.text});
  // The package is the only way to do the update again: it goes only once
  // the move is on the disk.
  if (base::Error err = disk->Commit(changed))
    Fatal({base::Wrap("Write the moved files to disk", err).text});
}

}  // namespace

void Updater() {
  // One update of the folder at a time: another would clear and fill the
  // same staging folder under this one. Held until the cleanup is done, or
  // until a fatal error ends the process.
  UpdateLocks locks;
  if (base::Error err = LockFolder(&locks, ".", kLockWait, kLockPoll)) Fatal({err.text});
  const std::string package = choosePackage();
  Log({"updating from", package});

  // Nothing in the application folder changes unless this run unpacked the
  // tree it installs, and every file of it can be placed.
  host::DiskSync disk;
  std::vector<std::string> changed;
  stage(package, &disk, &changed);
  install(&disk, changed);

  // The new tree is in place; what cannot be removed now, the next update
  // clears. The package goes last, so that an update ended before it is done
  // leaves it for the next run to install again: with both lying here this
  // run installed the ZIP, and the .tar.gz, which may hold another version,
  // must not outlast it.
  InterruptionPoint("cleanup");
  (void)host::RemoveTree(kStaging);
  InterruptionPoint("package");
  (void)host::RemoveTree(kTarPackage);
  InterruptionPoint("package");
  (void)host::RemoveTree(kZipPackage);
}
