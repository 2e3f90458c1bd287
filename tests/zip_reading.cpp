/*
 * Wraps the archive readers in single calls: one loops until the directory ends, the other reads
 * an entry into a sink through a temporary reader.
 */
#include "tests/zip_reading.h"

namespace testutil {

base::Error ReadZipDirectory(const archive::Source& source,
                             std::vector<archive::ZipEntry>* entries) {
  entries->clear();
  archive::ZipDirectoryReader directory(source);
  if (base::Error err = directory.Open()) return err;
  for (;;) {
    archive::ZipEntry entry;
    bool end = false;
    // A failure here leaves the entries read so far in |entries|, so only an Ok result means the
    // list is whole.
    if (base::Error err = directory.Next(&entry, &end)) return err;
    if (end) return base::Ok();
    entries->push_back(std::move(entry));
  }
}

base::Error ReadZipEntry(const archive::Source& source, const archive::ZipEntry& entry,
                         std::uint64_t data_offset, archive::Sink& sink) {
  return archive::ZipEntryReader(source).Read(entry, data_offset, sink);
}

}  // namespace testutil
