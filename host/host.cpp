// The parts of the host layer that are the same on every platform, written
// on top of the platform bodies: error texts, whole reads and writes, the
// file a program name starts.
// The folder operations of that kind are in tree.cpp.

#include "host/host.h"

#include <utility>

#include "base/cmdline.h"
#include "host/find_program.h"
#include "host/primitives.h"

namespace host {
using base::Error;
using base::Ok;

// Builds whole operations from the platform bodies' single steps. ReadFile and WriteFile each open
// a local file object, work through it and return the first Error met. The opens end in an Adopt,
// which resets the state of that kind of file before OpenFile::Adopt takes the handle and the
// path. SystemError later puts that path in the error text and keeps the code in the Error.
Error SystemError(std::string_view op, std::string_view path, int code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemText(code);
  return Error(std::move(text), code);
}

// The first candidate that is a file wins, so the order of ProgramCandidates decides; *path stays
// untouched when none is.
Error FindProgram(const std::string& program, std::string* path) {
  std::string pathext;
  const bool has_pathext = sys::GetEnv("PATHEXT", &pathext);
  for (const std::string& name :
       base::ProgramCandidates(program, has_pathext ? pathext.c_str() : nullptr)) {
    if (sys::IsFile(name)) {
      *path = name;
      return Ok();
    }
  }
  return SystemError("start", program, sys::NotFoundCode());
}

// After a failed read *data still holds the bytes appended before it.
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
  // The element type of the vector picks the DirEntry overload, so this is no recursion.
  if (Error err = ListDir(path, &entries)) return err;
  names->reserve(entries.size());
  for (DirEntry& entry : entries) names->push_back(std::move(entry.name));
  return Ok();
}

Error InputFile::ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const {
  *got = 0;
  char* out = static_cast<char*>(buf);
  while (*got < n) {
    std::size_t step = 0;
    // A short step is continued, not reported: with n = 10 and a first step of 4, the next asks
    // for 6 bytes at offset + 4.
    if (Error err = ReadOnce(offset + *got, out + *got, n - *got, &step)) return err;
    if (step == 0) break;
    *got += step;
  }
  return Ok();
}

Error OutputFile::Write(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    std::size_t wrote = 0;
    // On failure the bytes of earlier steps are already in the file.
    if (Error err = WriteOnce(p, n, &wrote)) return err;
    p += wrote;
    n -= wrote;
  }
  return Ok();
}

Error OpenFile::Adopt(SystemHandle handle, const std::string& path) {
  handle_ = std::move(handle);
  path_ = path;
  return Ok();
}

Error InputFile::Adopt(SystemHandle handle, const std::string& path) {
  position_ = 0;
  return OpenFile::Adopt(std::move(handle), path);
}

Error OutputFile::Adopt(SystemHandle handle, const std::string& path) {
  // A reused object must mark its new file sparse again at the first Skip.
  sparse_ = false;
  return OpenFile::Adopt(std::move(handle), path);
}

Error OpenFile::Close() {
  if (int code = handle_.Close()) return SystemError("close", path_, code);
  return Ok();
}

}  // namespace host
