// Windows body of the host layer: only Windows code belongs in this file.
// Here: examining paths, listing folders, reading, writing and flushing files.
#include <aclapi.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/win32.h"

namespace host {
using base::Error;
using base::Ok;

namespace {

using win::Handle;
using win::kShareAll;
using win::Widen;

// The most one ReadFile or WriteFile call is asked to move.
constexpr std::size_t kMaxChunk = 1u << 30;

// Symbolic links and junctions; other reparse points (such as files kept
// in the cloud) are files and folders like any other.
bool isLinkTag(DWORD attr, DWORD tag) {
  return (attr & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// Nanoseconds since 1970 from a FILETIME (100-nanosecond ticks since 1601).
std::int64_t nanoseconds(const FILETIME& time) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000;
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - kTicksTo1970) * 100;
}

// The kind of a folder entry as its listing tells it.
EntryKind kindOf(const WIN32_FIND_DATAW& data) {
  if (isLinkTag(data.dwFileAttributes, data.dwReserved0)) return EntryKind::kLink;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kFolder;
  return EntryKind::kFile;
}

// Examines a file that another process holds open without sharing, from its
// folder's listing (which never follows a link). The identity is not known
// this way and stays zero.
Error statByFind(const std::string& path, bool lstat, FileInfo* info) {
  WIN32_FIND_DATAW data;
  win::FindHandle find(::FindFirstFileW(Widen(path).c_str(), &data));
  if (!find.Valid()) return SystemError("FindFirstFile", path, win::LastError());
  *info = FileInfo();
  info->is_link = lstat && isLinkTag(data.dwFileAttributes, data.dwReserved0);
  info->is_dir = !info->is_link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info->size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  info->modified = nanoseconds(data.ftLastWriteTime);
  return Ok();
}

// Stat, or with |lstat| Lstat.
Error examine(const std::string& path, bool lstat, FileInfo* info) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (lstat ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle h(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                         OPEN_EXISTING, flags, nullptr));
  if (!h.Valid()) {
    const int code = win::LastError();
    if (code == ERROR_SHARING_VIOLATION) return statByFind(path, lstat, info);
    return SystemError("CreateFile", path, code);
  }
  BY_HANDLE_FILE_INFORMATION fi;
  if (!::GetFileInformationByHandle(h.Get(), &fi))
    return SystemError("CreateFile", path, win::LastError());
  *info = FileInfo();
  if (lstat && (fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag))
      return SystemError("CreateFile", path, win::LastError());
    info->is_link = isLinkTag(tag.FileAttributes, tag.ReparseTag);
  }
  info->is_dir = !info->is_link && (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->read_only = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info->size = (std::uint64_t{fi.nFileSizeHigh} << 32) | fi.nFileSizeLow;
  info->volume = fi.dwVolumeSerialNumber;
  info->id = (std::uint64_t{fi.nFileIndexHigh} << 32) | fi.nFileIndexLow;
  info->domain = info->volume;  // a rename stays on its volume
  info->modified = nanoseconds(fi.ftLastWriteTime);
  return Ok();
}

// The pattern that lists every entry of folder |path|: path + "\*".
std::wstring listPattern(const std::string& path) {
  std::wstring pattern = Widen(path);
  // "C:" lists the drive's current folder as "C:*"; a path ending in a
  // separator needs none added.
  const bool drive = pattern.size() == 2 && pattern[1] == L':';
  if (!pattern.empty() && !drive && pattern.back() != L'\\' && pattern.back() != L'/')
    pattern += L'\\';
  pattern += L'*';
  return pattern;
}

}  // namespace

int win::ForEachFound(const std::string& path,
                      const std::function<void(const WIN32_FIND_DATAW&)>& each, bool* partway) {
  *partway = false;
  WIN32_FIND_DATAW data;
  win::FindHandle find(::FindFirstFileW(listPattern(path).c_str(), &data));
  if (!find.Valid()) {
    const int code = win::LastError();
    return code == ERROR_FILE_NOT_FOUND ? 0 : code;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") each(data);
  } while (::FindNextFileW(find.Get(), &data));
  const int code = win::LastError();
  if (code == ERROR_NO_MORE_FILES) return 0;
  *partway = true;
  return code;
}

Error Stat(const std::string& path, FileInfo* info) { return examine(path, false, info); }

Error Lstat(const std::string& path, FileInfo* info) { return examine(path, true, info); }

Error ListDir(const std::string& path, std::vector<DirEntry>* entries) {
  entries->clear();
  bool partway = false;
  const int code = win::ForEachFound(
      path,
      [&](const WIN32_FIND_DATAW& data) {
        entries->push_back({win::Narrow(data.cFileName), kindOf(data)});
      },
      &partway);
  if (code == 0 && !entries->empty()) return Ok();
  // A search that finds nothing or fails at once may have met no folder at
  // all (a missing path, a file): opening it tells, in the words an open
  // uses. Only then, so that a folder with entries costs the search alone.
  if (!partway) {
    Handle dir(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir.Valid()) return SystemError("open", path, win::LastError());
  }
  if (code == 0) return Ok();
  entries->clear();
  return SystemError(partway ? "FindNextFile" : "readdir", path, code);
}

Error WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  return WriteFile(path, data, mode);
}

unsigned InstalledFileMode(unsigned mode) { return mode & 0777; }

// ---------------------------------------------------------------------------
// InputFile, and what OutputFile shares with it (OpenFile)

Error InputFile::Open(const std::string& path) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Valid()) return SystemError("open", path, win::LastError());
  return Adopt(std::move(h), path);
}

Error OpenFile::Size(std::uint64_t* size) const {
  LARGE_INTEGER n;
  if (!::GetFileSizeEx(handle_.Get(), &n)) return SystemError("stat", path_, win::LastError());
  *size = static_cast<std::uint64_t>(n.QuadPart);
  return Ok();
}

Error OpenFile::DiskUse(std::uint64_t* bytes) const {
  FILE_STANDARD_INFO standard;
  if (!::GetFileInformationByHandleEx(handle_.Get(), FileStandardInfo, &standard, sizeof standard))
    return SystemError("stat", path_, win::LastError());
  *bytes = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  // What GetCompressedFileSize gives: for a sparse or compressed file what it
  // takes on disk, for another its size.
  FILE_COMPRESSION_INFO compression;
  if (::GetFileInformationByHandleEx(handle_.Get(), FileCompressionInfo, &compression,
                                     sizeof compression) &&
      static_cast<std::uint64_t>(compression.CompressedFileSize.QuadPart) < *bytes)
    *bytes = static_cast<std::uint64_t>(compression.CompressedFileSize.QuadPart);
  return Ok();
}

Error OpenFile::BlockSize(std::uint64_t* bytes) const {
  IO_STATUS_BLOCK status{};
  FILE_FS_SIZE_INFORMATION size{};
  const NTSTATUS result = ::NtQueryVolumeInformationFile(handle_.Get(), &status, &size, sizeof size,
                                                         FileFsSizeInformation);
  if (!NT_SUCCESS(result))
    return SystemError("stat", path_, static_cast<int>(::RtlNtStatusToDosError(result)));
  *bytes = static_cast<std::uint64_t>(size.SectorsPerAllocationUnit) * size.BytesPerSector;
  if (*bytes == 0) *bytes = 1;
  return Ok();
}

// On a synchronous handle ReadFile also moves the file pointer, which no read
// here relies on: Read keeps its own position.
Error InputFile::ReadOnce(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const {
  *got = 0;
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD chunk = static_cast<DWORD>(n > kMaxChunk ? kMaxChunk : n);
  DWORD r = 0;
  if (!::ReadFile(handle_.Get(), buf, chunk, &r, &ov)) {
    const int code = win::LastError();
    if (code == ERROR_HANDLE_EOF) return Ok();
    return SystemError("read", path_, code);
  }
  *got = r;
  return Ok();
}

Error InputFile::Read(void* buf, std::size_t n, std::size_t* got) {
  if (Error err = ReadOnce(position_, buf, n, got)) return err;
  position_ += *got;
  return Ok();
}

// ---------------------------------------------------------------------------
// OutputFile

Error OutputFile::Create(const std::string& path, unsigned mode) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  const std::wstring wpath = Widen(path);
  // CREATE_ALWAYS would replace the attributes of an existing file (and
  // refuses a hidden one), so only a missing file is created, read-only when
  // the mode says so, and an existing one is cut to zero in place. Creating
  // comes first: unpacking makes new files.
  const DWORD attr = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  for (int attempt = 0;; ++attempt) {
    // Reading the attributes too: DiskUse asks for the allocation.
    HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll,
                             nullptr, CREATE_NEW, attr, nullptr);
    int code = win::LastError();
    if (h == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS) {
      h = ::CreateFileW(wpath.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                        TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      code = win::LastError();
      // Removed by someone else in between: create it after all.
      if (h == INVALID_HANDLE_VALUE && code == ERROR_FILE_NOT_FOUND && attempt < 3) {
        continue;
      }
    }
    if (h == INVALID_HANDLE_VALUE) return SystemError("open", path, code);
    return Adopt(Handle(h), path);
  }
}

namespace {

// The SID that |what| of this process's token names; empty where the token
// does not tell.
std::vector<std::uint64_t> tokenSid(TOKEN_INFORMATION_CLASS what) {
  std::vector<std::uint64_t> sid;
  // The log never fails the program: an error leaves it empty, which no
  // owner matches, and the file is refused.
  (void)win::TokenSid(what, "", &sid);
  return sid;
}

// Whether |owner| is this process's user or the default owner of what it
// makes: an elevated administrator's new files belong to the Administrators
// group. Read from the token once.
bool isOwnOwner(PSID owner) {
  static const std::vector<std::uint64_t> user = tokenSid(TokenUser);
  static const std::vector<std::uint64_t> made = tokenSid(TokenOwner);
  for (const std::vector<std::uint64_t>* sid : {&user, &made}) {
    if (!sid->empty() && ::EqualSid(owner, const_cast<std::uint64_t*>(sid->data()))) return true;
  }
  return false;
}

// Whether the file open as |h| may be appended to as a file of this user's
// alone: no reparse point (a link or junction opened itself), no folder, one
// link, and an owner isOwnOwner accepts. 0, or ERROR_ACCESS_DENIED where it
// is not such a file, or the code of a failure to look.
int checkOwnPlainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION fi;
  if (!::GetFileInformationByHandle(h, &fi)) return win::LastError();
  if ((fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      fi.nNumberOfLinks != 1)
    return ERROR_ACCESS_DENIED;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &sd);
  // A file system without security (FAT) keeps no owner to check.
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return 0;
  if (code != ERROR_SUCCESS) return static_cast<int>(code);
  const bool own = owner == nullptr || isOwnOwner(owner);
  ::LocalFree(sd);
  return own ? 0 : ERROR_ACCESS_DENIED;
}

// Opens |path| for appending as |disposition| says, the name itself (a link
// or junction is not followed), asking also for what checkOwnPlainFile reads.
Handle openToAppend(const std::string& path, DWORD disposition) {
  // With FILE_APPEND_DATA and no FILE_WRITE_DATA every write goes to the end.
  return Handle(::CreateFileW(
      Widen(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
      nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

}  // namespace

Error OutputFile::Append(const std::string& path) {
  (void)Close();  // a file still open: its writer has closed it if it mattered
  Handle h = openToAppend(path, OPEN_ALWAYS);
  if (!h.Valid()) return SystemError("open", path, win::LastError());
  if (int code = checkOwnPlainFile(h.Get())) return SystemError("open", path, code);
  return Adopt(std::move(h), path);
}

Error OutputFile::AppendNew(const std::string& path) {
  (void)Close();
  Handle h = openToAppend(path, CREATE_NEW);
  if (!h.Valid()) return SystemError("open", path, win::LastError());
  return Adopt(std::move(h), path);
}

Error OutputFile::WriteOnce(const void* data, std::size_t n, std::size_t* wrote) {
  *wrote = 0;
  const DWORD chunk = static_cast<DWORD>(n > kMaxChunk ? kMaxChunk : n);
  DWORD done = 0;
  if (!::WriteFile(handle_.Get(), data, chunk, &done, nullptr))
    return SystemError("write", path_, win::LastError());
  *wrote = done;
  return Ok();
}

Error OutputFile::Skip(std::uint64_t n) {
  const HANDLE h = handle_.Get();
  if (!sparse_) {
    // Once per file. A volume without sparse files (FAT, exFAT) refuses,
    // and the holes then take their room like data.
    DWORD returned = 0;
    (void)::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    sparse_ = true;
  }
  if (n > static_cast<std::uint64_t>(INT64_MAX))
    return SystemError("write", path_, ERROR_FILE_TOO_LARGE);
  LARGE_INTEGER move;
  move.QuadPart = static_cast<LONGLONG>(n);
  // Setting the end now, not at the next write, puts the hole in place even
  // when nothing follows it.
  if (!::SetFilePointerEx(h, move, nullptr, FILE_CURRENT) || !::SetEndOfFile(h))
    return SystemError("write", path_, win::LastError());
  return Ok();
}

void OutputFile::Reserve(std::uint64_t size) {
  if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return;
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  // A hint: the writes report a full disk.
  (void)::SetFileInformationByHandle(handle_.Get(), FileAllocationInfo, &info, sizeof info);
}

namespace {

// NtFlushBuffersFileEx's flag for the file's data and metadata written, and
// the device's cache not emptied (NTFS, FAT, exFAT; Windows 8 and later).
constexpr ULONG kFlushNoSync = 0x00000002;  // FLUSH_FLAGS_NO_SYNC

using FlushBuffersFileEx = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PIO_STATUS_BLOCK);

// ntdll's NtFlushBuffersFileEx, or null where the system has none (Wine).
FlushBuffersFileEx flushBuffersFileEx() {
  static const auto call = reinterpret_cast<FlushBuffersFileEx>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx")));
  return call;
}

// A file system or share that has no flush: nothing more can be done for
// the durability of its files.
bool noFlush(int code) { return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED; }

// Flushes |h| whole: its data and metadata written and the device's cache
// emptied. 0 or the code.
int flushWhole(HANDLE h) {
  if (::FlushFileBuffers(h)) return 0;
  const int code = win::LastError();
  return noFlush(code) ? 0 : code;
}

// Writes the data and metadata of |h| to the device, leaving its cache for
// a later whole flush; flushes whole where the system or the file system
// offers nothing less. 0 or the code.
int flushToDevice(HANDLE h) {
  if (FlushBuffersFileEx call = flushBuffersFileEx()) {
    IO_STATUS_BLOCK status{};
    const NTSTATUS result = call(h, kFlushNoSync, nullptr, 0, &status);
    if (NT_SUCCESS(result)) return 0;
    const int code = static_cast<int>(::RtlNtStatusToDosError(result));
    // The flag is refused (ReFS, a share): the whole flush does it.
    if (code != ERROR_INVALID_PARAMETER && !noFlush(code)) return code;
  }
  return flushWhole(h);
}

// Opens the folder |path| so that it can be flushed, which asks for the
// right to write to it (to add a file). 0 or the code.
int openFolderToFlush(const std::string& path, Handle* folder) {
  *folder = Handle(::CreateFileW(Widen(path).c_str(), FILE_ADD_FILE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder->Valid() ? 0 : win::LastError();
}

}  // namespace

// Every file is flushed by itself here.
bool OutputFile::FlushesAlone() const { return false; }

Error OutputFile::Flush(bool) {
  if (int code = flushToDevice(handle_.Get())) return SystemError("flush", path_, code);
  return Ok();
}

// ---------------------------------------------------------------------------
// DiskSync

Error DiskSync::Open(const std::string& path) {
  // Windows reports a failed write to the flush of the file or folder itself:
  // this handle only keeps the folder known.
  Handle folder(::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.Valid()) return SystemError("open", path, win::LastError());
  handle_ = std::move(folder);
  path_ = path;
  return Ok();
}

Error DiskSync::Commit(const std::vector<std::string>& folders) {
  // Each folder's entries go to the device as they are; the whole flush of
  // the last then has the device write its cache, with them all in it.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Handle folder;
    if (int code = openFolderToFlush(folders[i], &folder))
      return SystemError("open", folders[i], code);
    const bool last = i + 1 == folders.size();
    if (int code = last ? flushWhole(folder.Get()) : flushToDevice(folder.Get()))
      return SystemError("flush", folders[i], code);
  }
  return Ok();
}

}  // namespace host
