// Unpacking a package into the staging folder. Every entry must land inside
// the destination folder: names are joined and cleaned, then checked, and
// links are made last, after checks that keep them from leading out (and
// those of the installed tree from leading out of it).
//
// A ZIP package's central directory is read entry by entry, three times: to
// check it whole with every local header beside it, to check every name and
// create every folder, and to write the files in order; the links come last. A tar archive is
// written as it streams in; the stream is then read to its end, which checks it whole, and only
// then are its links, kept until that point, made. The links are all that is kept of a package
// until the end, within a budget of memory.

#include "extract/extract.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "archive/bytes.h"
#include "archive/gzip.h"
#include "archive/mode.h"
#include "archive/tar.h"
#include "archive/zip.h"
#include "extract/files.h"
#include "extract/names.h"
#include "host/host.h"

namespace extract {
namespace {

using base::Error;
using base::Ok;
using base::Wrap;

// Folders are always made usable by their owner, so that the tree can be
// filled and later moved out; Windows ignores the bits.
unsigned folderMode(std::uint32_t mode) { return (mode & archive::kModePerm) | 0700; }

// The folders one unpacking has made or found lately, so that the system is
// asked for each once, not for every file in it. A folder once there stays
// one: links come last, and no file is made over a folder. Past kMaxBytes of
// paths it starts anew, so that many folders cost questions, not memory.
class Folders {
 public:
  // Creates |path| with its missing parents, as host::MkdirAll.
  Error Make(const std::string& path, unsigned mode) {
    if (made_.count(path)) return Ok();
    if (Error err = host::MkdirAll(path, mode)) return err;
    bytes_ += path.size() + kCostPerFolder;
    if (bytes_ > kMaxBytes) {
      made_.clear();
      bytes_ = path.size() + kCostPerFolder;
    }
    made_.insert(path);
    return Ok();
  }

 private:
  static constexpr std::size_t kMaxBytes = 1 << 20;
  static constexpr std::size_t kCostPerFolder = 96;  // the set's own, about
  std::unordered_set<std::string> made_;
  std::size_t bytes_ = 0;
};

// What the links of one package may take in memory, kept until the end of
// unpacking (their checks need them all): their paths and addresses, and
// what keeping and checking them costs besides (see KeptLinks).
constexpr std::uint64_t kLinkBudget = 32 << 20;

// The links of one package, kept for the end within kLinkBudget. Each is
// charged the bytes its two strings hold, kCostPerLink for its place in the
// lists (which grow by doubling, and briefly hold both copies), and
// kCostPerElement for every element of its path that the check of symbolic
// links may add to its tree: those that the path does not share with the
// path of the symbolic link before it (links listed folder by folder share
// their folders). The costs lie above those measured: about 200 bytes a
// link, 100 an element.
class KeptLinks {
 public:
  // Keeps a hard (|hard|) or symbolic link, or refuses it (as "Create link
  // <path>: ...") when the package's links would pass the budget.
  Error Keep(bool hard, std::string path, std::string address) {
    path.shrink_to_fit();
    address.shrink_to_fit();
    std::uint64_t cost = kCostPerLink + path.capacity() + address.capacity();
    if (!hard)
      cost += kCostPerElement *
              NewElements(path, symbolic_.empty() ? std::string_view() : symbolic_.back().path);
    if (cost > kLinkBudget - used_)
      return Error("Create link " + path + ": the package's links take more than " +
                   std::to_string(kLinkBudget >> 20) + " MiB");
    used_ += cost;
    (hard ? hard_ : symbolic_).push_back({std::move(path), std::move(address)});
    return Ok();
  }

  const std::vector<Link>& hard() const { return hard_; }
  const std::vector<Link>& symbolic() const { return symbolic_; }

 private:
  static constexpr std::uint64_t kCostPerLink = 256;
  static constexpr std::uint64_t kCostPerElement = 160;

  // The elements of |path| from the first that differs from |previous|.
  static std::uint64_t NewElements(std::string_view path, std::string_view previous) {
    std::size_t same = 0;
    while (same < path.size() && same < previous.size() && path[same] == previous[same]) ++same;
    while (same > 0 && !base::IsSeparator(path[same - 1], host::kStyle)) --same;
    std::uint64_t n = 1;
    for (std::size_t i = same; i < path.size(); ++i)
      if (base::IsSeparator(path[i], host::kStyle)) ++n;
    return n;
  }

  std::vector<Link> hard_, symbolic_;
  std::uint64_t used_ = 0;
};

// Reserves for the new file |out| the whole blocks that *|reserve| bytes
// fall in, as far as |budget| allows, where they take more than one write,
// and sets *|reserve| to what was taken for them. The first file of an unpacking tells the budget
// the file system's block size and whether its files are flushed alone, or
// fails (*|reserve| then 0).
Error reserveSpace(host::OutputFile& out, DiskBudget& budget, std::uint64_t* reserve) {
  if (!budget.block_known()) {  // the same for every file of the unpacking
    std::uint64_t block = 0;
    Error err = out.BlockSize(&block);
    if (err) {
      *reserve = 0;
      return err;
    }
    budget.set_block(block);
    budget.set_flush_alone(out.FlushesAlone());
  }
  // A file of no more than one piece (archive::kPiece) is placed by its one
  // write (stored ZIP data: a few) as a reservation would place it:
  // reserving it first is a call that buys nothing.
  *reserve = *reserve <= archive::kPiece ? 0 : budget.Reservable(*reserve);
  if (*reserve > 0) {
    (void)budget.Take(*reserve);  // no more than is left: cannot fail
    out.Reserve(*reserve);
  }
  return Ok();
}

// Creates |target| (with its parent folders), reserves |reserve| bytes for
// it (reserveSpace), fills it from |read|, taking what it places on disk
// from |budget|, and sends it on its way to the disk (Flush), so
// that one host::DiskSync after the unpacking makes every file durable. A
// file that could not be filled is removed, so that no reserved space
// outlives the failure.
Error writeEntry(Folders& folders, DiskBudget& budget, const std::string& target,
                 std::uint32_t mode, std::uint64_t reserve,
                 const std::function<Error(archive::Sink&)>& read) {
  const std::string create = "Create file " + target;
  if (Error err = folders.Make(base::Dir(target, host::kStyle), 0755)) return Wrap(create, err);
  host::OutputFile out;
  if (Error err = out.Create(target, host::InstalledFileMode(mode))) return Wrap(create, err);
  Error err = reserveSpace(out, budget, &reserve);
  HostSinkFile file(out);
  FileSink sink(file, budget, reserve);
  if (err)
    err = Wrap(create, err);
  else if ((err = read(sink)))
    err = sink.write_error() ? Wrap(create, err) : Wrap("Read contents of file " + target, err);
  else if (Error settled = sink.Settle())
    err = Wrap(create, settled);
  else if (Error flushed = out.Flush(budget.flush_alone()))
    err = Wrap(create, flushed);
  else if (Error closed = out.Close())
    err = Wrap(create, closed);
  if (err) {  // cleanup after a failure: the first error is the one reported
    (void)out.Close();
    (void)host::Remove(target);
  }
  return err;
}

// Makes the folders above a link, which the package need not list.
Error makeLinkFolder(const Link& link) {
  if (Error err = host::MkdirAll(base::Dir(link.path, host::kStyle), 0755))
    return Wrap("Create link " + link.path, err);
  return Ok();
}

Error makeLinks(const std::string& root, const KeptLinks& links) {
  for (const Link& link : links.hard()) {
    std::string existing;
    if (Error err = HardLinkTarget(root, link, &existing)) return err;
    if (Error err = makeLinkFolder(link)) return err;
    if (Error err = host::Hardlink(existing, link.path))
      return Wrap("Create link " + link.path, err);
  }
  if (Error err = CheckSymlinks(root, links.symbolic())) return err;
  for (const Link& link : links.symbolic()) {
    if (Error err = makeLinkFolder(link)) return err;
    if (Error err = host::Symlink(link.address, link.path))
      return Wrap("Create link " + link.path, err);
  }
  return Ok();
}

Error writeWhole(archive::Stream& in, const std::string& dest) {
  host::OutputFile out;
  if (Error err = out.Create(dest, 0666)) return err;
  std::vector<char> buf(archive::kChunk);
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
Error readToEnd(archive::Stream& in) {
  std::vector<char> buf(archive::kChunk);
  for (std::size_t got = 1; got > 0;) {
    if (Error err = in.Read(buf.data(), buf.size(), &got)) return err;
  }
  return Ok();
}

// What to reserve on disk for the tar entry |h|: its size, but no more than
// what is left of a package of |package_size| bytes (0: not known, which
// reserves nothing) could unpack to. A file with holes gets nothing: the
// space would lie at its start, where a hole may be.
std::uint64_t tarReserve(const archive::TarHeader& h, const archive::GzipReader& gzip,
                         std::uint64_t package_size) {
  if (package_size == 0 || h.stored != h.size) return 0;
  const std::uint64_t used = gzip.InputUsed();
  const std::uint64_t left = package_size > used ? package_size - used : 0;
  return std::min(static_cast<std::uint64_t>(h.size), DiskBudget::Unpacked(left));
}

// What one tar unpacking keeps from entry to entry.
struct TarUnpacking {
  archive::TarReader& tar;
  const archive::GzipReader& gzip;
  std::uint64_t package_size;
  Folders folders;
  DiskBudget budget;
  KeptLinks links;
};

// Writes the file or folder of the tar entry |h| at |target|, or keeps its
// link for the end.
Error unpackTarEntry(TarUnpacking& u, archive::TarHeader& h, std::string target) {
  char type = h.type;
  // Old archives mark folders by a trailing slash only.
  if (type == '\0' && h.name.back() == '/') type = '5';
  switch (type) {
    case '\0':
    case '0':
    case '7':  // contiguous file
      return writeEntry(u.folders, u.budget, target, h.mode, tarReserve(h, u.gzip, u.package_size),
                        [&](archive::Sink& s) { return u.tar.ReadData(s); });
    case '1':
    case '2':
      // Links are kept to the end: one too long to be made is not kept.
      if (Error err = CheckLinkSize(target, h.linkname.size())) return err;
      return u.links.Keep(type == '1', std::move(target), std::move(h.linkname));
    case '5':
      if (Error err = u.folders.Make(target, folderMode(h.mode)))
        return Wrap("Create directory " + target, err);
      return Ok();
    default:  // devices, pipes, global headers, vendor types
      return Ok();
  }
}

// |in| is the tar archive that |gzip| decodes from a package of
// |package_size| bytes (0: not known).
Error unpackTar(archive::Stream& in, const archive::GzipReader& gzip, const std::string& dest,
                std::uint64_t package_size) {
  const std::string root = base::Clean(dest, host::kStyle);
  archive::TarReader tar(in);
  TarUnpacking u{tar, gzip, package_size, Folders(), DiskBudget(package_size), KeptLinks()};
  for (;;) {
    archive::TarHeader h;
    bool end = false;
    if (Error err = tar.Next(&h, &end)) return Wrap("Read tar stream", err);
    if (end) break;
    if (h.name.empty()) continue;
    std::string target;
    if (Error err = EntryTarget(root, h.name, &target)) return err;
    if (Error err = unpackTarEntry(u, h, std::move(target))) return err;
  }
  if (Error err = readToEnd(in)) return Wrap("Read tar stream", err);
  return makeLinks(root, u.links);
}

// Where a ZIP entry lands and as what.
struct ZipTarget {
  enum Kind { kNone, kFolder, kFile, kLink } kind = kNone;  // kNone: an empty name
  std::string path;
};

// Applies the name rules to |entry|.
Error targetOf(const std::string& root, const archive::ZipEntry& entry, ZipTarget* target) {
  std::string name =
      ZipEntryName(entry.name, entry.unicode_path || (entry.flags & archive::kZipFlagUtf8));
  const bool backslash_folder = !name.empty() && name.back() == '\\';
  std::replace(name.begin(), name.end(), '\\', '/');
  target->kind = ZipTarget::kNone;
  if (name.empty()) return Ok();
  if (Error err = EntryTarget(root, name, &target->path)) return err;
  if (archive::IsDirMode(entry.mode) || backslash_folder)
    target->kind = ZipTarget::kFolder;
  else
    target->kind = archive::IsSymlinkMode(entry.mode) ? ZipTarget::kLink : ZipTarget::kFile;
  return Ok();
}

// Writes the file or keeps the link address of one ZIP entry.
Error unpackZipEntry(const archive::Source& package, archive::ZipEntryReader& reader,
                     Folders& folders, DiskBudget& budget, const archive::ZipEntry& entry,
                     const ZipTarget& target, KeptLinks& links) {
  std::uint64_t offset = 0;
  if (target.kind == ZipTarget::kLink) {
    // The declared size bounds what is read: the reader refuses more.
    if (Error err = CheckLinkSize(target.path, entry.size)) return err;
    if (Error err = archive::OpenZipEntry(package, entry, &offset))
      return Wrap("Open link " + target.path, err);
    std::string address;
    archive::StringSink sink(&address, base::PathLimitBytes(host::kStyle));
    if (Error err = reader.Read(entry, offset, sink))
      return Wrap("Read address of link " + target.path, err);
    return links.Keep(false, target.path, std::move(address));
  }
  if (Error err = archive::OpenZipEntry(package, entry, &offset))
    return Wrap("Open file " + target.path, err);
  // As much as the entry says, never more than the bytes from its data on
  // to the end of the package could unpack to.
  const std::uint64_t left = offset < package.Size() ? package.Size() - offset : 0;
  const std::uint64_t packed = std::min(entry.compressed_size, left);
  const std::uint64_t most =
      entry.method == archive::kMethodStored ? packed : DiskBudget::Unpacked(packed);
  const std::uint64_t reserve = std::min(entry.size, most);
  return writeEntry(folders, budget, target.path, entry.mode, reserve,
                    [&](archive::Sink& s) { return reader.Read(entry, offset, s); });
}

// What the first walk reads ahead of each local header: enough for the
// headers of many small entries, little to waste on those of large ones.
constexpr std::size_t kLocalHeaderWindow = 16 * 1024;

// The first walk: reads the directory whole and checks every entry's local
// header and place (archive::ZipLayoutCheck), so that nothing is written
// from a package that cannot be read whole, or that a reader following its
// local headers would read otherwise.
Error checkDirectory(archive::ZipDirectoryReader& directory, const archive::Source& file) {
  if (Error err = directory.Open()) return Wrap("Read the zip file", err);
  const archive::ReadAheadSource headers(file, kLocalHeaderWindow);
  archive::ZipLayoutCheck layout(headers, directory.Start());
  archive::ZipEntry entry;
  for (;;) {
    bool end = false;
    if (Error err = directory.Next(&entry, &end)) return Wrap("Read the zip file", err);
    if (end) return Ok();
    if (Error err = layout.Next(entry)) return Wrap("Read the zip file", err);
  }
}

// The second walk: checks every name and creates every folder. An error
// there is set in *stopped, and *passed to the number of entries before it:
// those are unpacked before it is returned, as if the archive were unpacked
// entry by entry. An error reading the directory is returned at once.
Error makeFolders(archive::ZipDirectoryReader& directory, const std::string& root, Folders& folders,
                  std::uint64_t* passed, Error* stopped) {
  archive::ZipEntry entry;
  ZipTarget target;
  bool end = false;
  directory.Rewind();
  for (*passed = 0;; ++*passed) {
    if (Error err = directory.Next(&entry, &end)) return Wrap("Read the zip file", err);
    if (end || (*stopped = targetOf(root, entry, &target))) return Ok();
    if (target.kind != ZipTarget::kFolder) continue;
    if (Error err = folders.Make(target.path, folderMode(entry.mode))) {
      *stopped = Wrap("Create directory " + target.path, err);
      return Ok();
    }
  }
}

// The third walk: writes the files of the first |count| entries, in order,
// and keeps the addresses of their links.
Error unpackFiles(archive::ZipDirectoryReader& directory, const archive::Source& package,
                  const std::string& root, std::uint64_t count, Folders& folders,
                  KeptLinks& links) {
  archive::ZipEntryReader reader(package);
  DiskBudget budget(package.Size());
  archive::ZipEntry entry;
  ZipTarget target;
  bool end = false;
  directory.Rewind();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (Error err = directory.Next(&entry, &end)) return Wrap("Read the zip file", err);
    if (end) break;
    if (Error err = targetOf(root, entry, &target)) return err;
    if (target.kind != ZipTarget::kFile && target.kind != ZipTarget::kLink) continue;
    if (Error err = unpackZipEntry(package, reader, folders, budget, entry, target, links))
      return err;
  }
  return Ok();
}

}  // namespace

Error UnpackZip(const archive::Source& file, const std::string& dest) {
  // The directory is read through a buffer of its own; the headers and small
  // entries, which lie one after another, are read ahead.
  archive::ZipDirectoryReader directory(file);
  const archive::ReadAheadSource package(file);
  const std::string root = base::Clean(dest, host::kStyle);
  if (Error err = checkDirectory(directory, file)) return err;
  Folders folders;
  std::uint64_t passed = 0;
  Error stopped = Ok();
  if (Error err = makeFolders(directory, root, folders, &passed, &stopped)) return err;
  KeptLinks links;
  if (Error err = unpackFiles(directory, package, root, passed, folders, links)) return err;
  if (stopped) return stopped;
  return makeLinks(root, links);
}

Error UnpackGzip(archive::Stream& package, const std::string& dest, std::uint64_t package_size) {
  archive::GzipReader gzip(package);
  if (Error err = gzip.Open()) return Wrap("Gunzip", err);

  // Look at the first 512 bytes to tell a tar archive from anything else,
  // then put them back in front of the stream.
  std::string head(512, '\0');
  std::size_t have = 0;
  if (Error err = archive::ReadFull(gzip, head.data(), head.size(), &have)) return err;
  head.resize(have);
  const bool tar = archive::LooksLikeTar(head);
  archive::PrefixedStream stream(std::move(head), gzip);
  if (!tar) return writeWhole(stream, dest);
  return unpackTar(stream, gzip, dest, package_size);
}

}  // namespace extract
