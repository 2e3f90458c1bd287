// The parts of the host layer that are the same on every platform, written
// on top of the platform bodies.

#include "host/host.h"

#include <utility>

namespace host {
using base::Error;
using base::Ok;
using base::Parent;


Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemText(code);
  return Error(std::move(text), code);
}

Error ReadFile(const std::string& path, std::string* data) {
  data->clear();
  InputFile file;
  if (Error err = file.Open(path)) return err;
  char buf[64 * 1024];
  for (;;) {
    std::size_t got = 0;
    if (Error err = file.Read(buf, sizeof buf, &got)) return err;
    if (got == 0) break;
    data->append(buf, got);
  }
  return Ok();
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  OutputFile file;
  if (Error err = file.Create(path, mode)) return err;
  if (Error err = file.Write(data.data(), data.size())) return err;
  // A failed close may be the first report of a failed write.
  if (Error err = file.Close()) return SystemError("write", path, err.code);
  return Ok();
}

Error ListDir(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::vector<DirEntry> entries;
  if (Error err = ListDir(path, &entries)) return err;
  names->reserve(entries.size());
  for (DirEntry& entry : entries) names->push_back(std::move(entry.name));
  return Ok();
}

Error CheckFolder(const std::string& path, const std::string& gone, std::string* existing) {
  // Up to the deepest folder that exists, as MkdirAll finds it.
  std::string at = path;
  for (;;) {
    if (at != gone) {
      FileInfo info;
      const Error err = Stat(at, &info);
      if (!err) {
        if (!info.is_dir) return SystemError("mkdir", path, NotAFolderCode());
        if (at != path) {
          if (Error made = CheckFoldersCanBeMade(at)) return SystemError("mkdir", path, made.code);
        }
        if (existing != nullptr) *existing = at;
        return Ok();
      }
      if (!IsNotFound(err.code)) return Ok();
      // A link that leads nowhere looks missing when followed; no folder can
      // be made in its place.
      if (!Lstat(at, &info)) return SystemError("mkdir", path, NotAFolderCode());
    }
    std::string parent = Parent(at, kStyle);
    if (parent.empty()) parent = ".";
    if (parent == at) return Ok();
    at = parent;
  }
}

OpenFile::~OpenFile() { (void)Close(); }

OpenFile::OpenFile(OpenFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      path_(std::move(other.path_)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kNone);
    path_ = std::move(other.path_);
  }
  return *this;
}

}  // namespace host
