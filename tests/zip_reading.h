// Whole-archive ZIP reading for tests, fuzzers and benchmarks, over the
// reader's public interface (the extractor reads entry by entry).
#pragma once

#include <cstdint>
#include <vector>

#include "archive/stream.h"
#include "archive/zip.h"

namespace testutil {

// Reads the whole central directory in its order into |entries|. Reasons as
// archive::ZipDirectoryReader's.
base::Error ReadZipDirectory(const archive::Source& source,
                             std::vector<archive::ZipEntry>* entries);

// Reads one opened entry as an archive::ZipEntryReader made for it would.
base::Error ReadZipEntry(const archive::Source& source, const archive::ZipEntry& entry,
                         std::uint64_t data_offset, archive::Sink& sink);

}  // namespace testutil
