// Unpacking a package into the staging folder. Every entry must land inside
// the destination folder: names are joined and cleaned, then checked, and
// links are made last, after checks that keep them from leading out (and
// those of the installed tree from leading out of it).
//
// A ZIP package is walked over its central directory twice: first to check
// every name and create every folder, then to write the files in order; the
// links come last. A tar archive is written as it streams in; the stream is
// then read to its end, which checks it whole, and only then are its links,
// kept until that point, made.

#include "extract/extract.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "archive/gzip.h"
#include "archive/mode.h"
#include "archive/tar.h"
#include "archive/zip.h"
#include "extract/files.h"
#include "extract/names.h"
#include "host/host.h"

namespace extract {
namespace {

using host::Error;
using host::Ok;
using host::Wrap;

constexpr std::size_t kChunk = 64 * 1024;

// Folders are always made usable by their owner, so that the tree can be
// filled and later moved out; Windows ignores the bits.
unsigned FolderMode(std::uint32_t mode) { return (mode & archive::kModePerm) | 0700; }

// The folders one unpacking has made or found, so that the system is asked
// for each only once, not once for every file in it. Nothing takes a
// folder's place while the files are written (links come last, and a file
// cannot be made over a folder), so a folder once there stays one.
class Folders {
 public:
  // Creates |path| with its missing parents, as host::MkdirAll.
  Error Make(const std::string& path, unsigned mode) {
    if (made_.count(path)) return Ok();
    if (Error err = host::MkdirAll(path, mode)) return err;
    made_.insert(path);
    return Ok();
  }

 private:
  std::unordered_set<std::string> made_;
};

// Creates |target| (with its parent folders), reserves |reserve| bytes for
// it (as far as |budget| allows) and fills it from |read|, taking what it
// writes from |budget|. A file that could not be filled is removed, so that
// no reserved space outlives the failure.
Error WriteEntry(Folders& folders, DiskBudget& budget, const std::string& target,
                 std::uint32_t mode, std::uint64_t reserve,
                 const std::function<Error(archive::Sink&)>& read) {
  const std::string create = "Create file " + target;
  if (Error err = folders.Make(host::Dir(target, host::kStyle), 0755))
    return Wrap(create, err);
  host::OutputFile out;
  if (Error err = out.Create(target, host::InstalledFileMode(mode))) return Wrap(create, err);
  reserve = std::min(reserve, budget.Left());
  if (reserve > 0) {
    (void)budget.Take(reserve);  // no more than is left: cannot fail
    out.Reserve(reserve);
  }
  HostSinkFile file(out);
  FileSink sink(file, budget, reserve);
  Error err = read(sink);
  if (err)
    err = sink.write_error() ? Wrap(create, err) : Wrap("Read contents of file " + target, err);
  else if (Error closed = out.Close())
    err = Wrap(create, closed);
  if (err) {
    (void)out.Close();
    (void)host::Remove(target);
  }
  return err;
}

// Makes the folders above a link, which the package need not list.
Error MakeLinkFolder(const Link& link) {
  if (Error err = host::MkdirAll(host::Dir(link.path, host::kStyle), 0755))
    return Wrap("Create link " + link.path, err);
  return Ok();
}

Error MakeLinks(const std::string& root, const std::vector<Link>& hard,
                const std::vector<Link>& symbolic) {
  for (const Link& link : hard) {
    std::string existing;
    if (Error err = HardLinkTarget(root, link, &existing)) return err;
    if (Error err = MakeLinkFolder(link)) return err;
    if (Error err = host::Hardlink(existing, link.path))
      return Wrap("Create link " + link.path, err);
  }
  if (Error err = CheckSymlinks(root, symbolic)) return err;
  for (const Link& link : symbolic) {
    if (Error err = MakeLinkFolder(link)) return err;
    if (Error err = host::Symlink(link.address, link.path))
      return Wrap("Create link " + link.path, err);
  }
  return Ok();
}

Error WriteWhole(archive::Stream& in, const std::string& dest) {
  host::OutputFile out;
  if (Error err = out.Create(dest, 0666)) return err;
  std::vector<char> buf(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (Error err = in.Read(buf.data(), buf.size(), &got)) return err;
    if (got == 0) break;
    if (Error err = out.Write(buf.data(), got)) return err;
  }
  return out.Close();
}

// Reads what follows the tar archive's end up to the end of the stream, so
// that the gzip reader checks every member's trailer: a package whose stream
// fails there is not installed.
Error ReadToEnd(archive::Stream& in) {
  std::vector<char> buf(kChunk);
  for (std::size_t got = 1; got > 0;) {
    if (Error err = in.Read(buf.data(), buf.size(), &got)) return err;
  }
  return Ok();
}

// |in| is the tar archive that |gzip| decodes from a package of
// |package_size| bytes (0: not known).
Error UnpackTar(archive::Stream& in, const archive::GzipReader& gzip, const std::string& dest,
                std::uint64_t package_size) {
  const std::string root = host::Clean(dest, host::kStyle);
  archive::TarReader tar(in);
  Folders folders;
  DiskBudget budget(package_size);
  std::vector<Link> hard, symbolic;
  for (;;) {
    archive::TarHeader h;
    bool end = false;
    if (Error err = tar.Next(&h, &end)) return Wrap("Read tar stream", err);
    if (end) break;
    if (h.name.empty()) continue;
    std::string target;
    if (Error err = EntryTarget(root, h.name, &target)) return err;
    char type = h.type;
    // Old archives mark folders by a trailing slash only.
    if (type == '\0' && h.name.back() == '/') type = '5';
    switch (type) {
      case '\0':
      case '0':
      case '7': {  // contiguous file
        // As much as what is left of the package could unpack to, at most. A
        // file with holes gets nothing: the space would lie at its start,
        // where a hole may be.
        std::uint64_t reserve = 0;
        if (package_size > 0 && h.stored == h.size) {
          const std::uint64_t used = gzip.InputUsed();
          const std::uint64_t left = package_size > used ? package_size - used : 0;
          reserve = std::min(static_cast<std::uint64_t>(h.size), DiskBudget::Unpacked(left));
        }
        if (Error err = WriteEntry(folders, budget, target, h.mode, reserve,
                                   [&](archive::Sink& s) { return tar.ReadData(s); }))
          return err;
        break;
      }
      case '1':
      case '2':
        // Links are kept to the end: one too long to be made is not kept.
        if (Error err = CheckLinkSize(target, h.linkname.size())) return err;
        (type == '1' ? hard : symbolic).push_back({target, std::move(h.linkname)});
        break;
      case '5':
        if (Error err = folders.Make(target, FolderMode(h.mode)))
          return Wrap("Create directory " + target, err);
        break;
      default:  // devices, pipes, global headers, vendor types
        break;
    }
  }
  if (Error err = ReadToEnd(in)) return Wrap("Read tar stream", err);
  return MakeLinks(root, hard, symbolic);
}

}  // namespace

Error UnpackZip(const archive::Source& file, const std::string& dest) {
  // Headers and small entries lie one after another: read them ahead.
  const archive::ReadAheadSource package(file);
  std::vector<archive::ZipEntry> entries;
  if (Error err = archive::ReadZipDirectory(package, &entries))
    return Wrap("Read the zip file", err);
  const std::string root = host::Clean(dest, host::kStyle);
  Folders folders;
  DiskBudget budget(package.Size());

  // First walk: check every name and create every folder. An error here is
  // returned only after the entries before it have been unpacked, as if the
  // archive had been unpacked entry by entry.
  struct Item {
    const archive::ZipEntry* entry;
    std::string target;
    bool link;
  };
  std::vector<Item> items;
  Error stopped = Ok();
  for (const archive::ZipEntry& entry : entries) {
    std::string name = ZipEntryName(entry.name, entry.flags & archive::kZipFlagUtf8);
    const bool backslash_folder = !name.empty() && name.back() == '\\';
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty()) continue;
    std::string target;
    if ((stopped = EntryTarget(root, name, &target))) break;
    if (archive::IsDirMode(entry.mode) || backslash_folder) {
      if (Error err = folders.Make(target, FolderMode(entry.mode))) {
        stopped = Wrap("Create directory " + target, err);
        break;
      }
      continue;
    }
    items.push_back({&entry, std::move(target), archive::IsSymlinkMode(entry.mode)});
  }

  // Second walk: the files, in order, and the addresses of the links.
  archive::ZipEntryReader reader(package);
  std::vector<Link> symbolic;
  for (const Item& item : items) {
    const archive::ZipEntry& entry = *item.entry;
    std::uint64_t offset = 0;
    if (item.link) {
      // The declared size bounds what is read: the reader refuses more.
      if (Error err = CheckLinkSize(item.target, entry.size)) return err;
      if (Error err = archive::OpenZipEntry(package, entry, &offset))
        return Wrap("Open link " + item.target, err);
      std::string address;
      archive::StringSink sink(&address, host::PathLimitBytes(host::kStyle));
      if (Error err = reader.Read(entry, offset, sink))
        return Wrap("Read address of link " + item.target, err);
      symbolic.push_back({item.target, std::move(address)});
      continue;
    }
    if (Error err = archive::OpenZipEntry(package, entry, &offset))
      return Wrap("Open file " + item.target, err);
    // As much as the entry says, never more than the bytes from its data on
    // to the end of the package could unpack to.
    const std::uint64_t left = offset < package.Size() ? package.Size() - offset : 0;
    const std::uint64_t packed = std::min(entry.compressed_size, left);
    const std::uint64_t most =
        entry.method == archive::kMethodStored ? packed : DiskBudget::Unpacked(packed);
    const std::uint64_t reserve = std::min(entry.size, most);
    Error err = WriteEntry(folders, budget, item.target, entry.mode, reserve,
                           [&](archive::Sink& s) { return reader.Read(entry, offset, s); });
    if (err) return err;
  }
  if (stopped) return stopped;
  return MakeLinks(root, {}, symbolic);
}

Error UnpackGzip(archive::Stream& package, const std::string& dest,
                 std::uint64_t package_size) {
  archive::GzipReader gzip(package);
  if (Error err = gzip.Open()) return Wrap("Gunzip", err);

  // Look at the first 512 bytes to tell a tar archive from anything else,
  // then put them back in front of the stream.
  std::string head(512, '\0');
  std::size_t have = 0;
  while (have < head.size()) {
    std::size_t got = 0;
    if (Error err = gzip.Read(head.data() + have, head.size() - have, &got)) return err;
    if (got == 0) break;
    have += got;
  }
  head.resize(have);
  const bool tar = archive::LooksLikeTar(head);
  archive::PrefixedStream stream(std::move(head), gzip);
  if (!tar) return WriteWhole(stream, dest);
  return UnpackTar(stream, gzip, dest, package_size);
}

}  // namespace extract
