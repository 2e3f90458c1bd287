// Sparse members of tar archives: files with holes, stored as the data of
// their segments and a map of where those lie. GNU tar writes the map in the
// old GNU header (type 'S'), in pax records (formats 0.0 and 0.1) or at the
// start of the member's data (format 1.0, which bsdtar writes too). The tar
// reader finds the map; these helpers parse and check it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/stream.h"

namespace archive {

struct SparseSegment {
  std::int64_t offset = 0;  // where it lies in the file
  std::int64_t size = 0;    // bytes stored for it
};
using SparseMap = std::vector<SparseSegment>;

// Reasons: a map that does not describe the member, and one larger than
// this reader takes (1 MiB of the archive, as for extended headers).
Error InvalidSparseMap();
Error SparseMapTooLarge();
inline constexpr std::int64_t kMaxSparseMapBytes = 1 << 20;

// True when |text| is a decimal number (digits only) that fits |*value|.
bool ParseDecimal(std::string_view text, std::int64_t* value);

// True when the segments lie in order, apart, inside a file of |real_size|
// bytes, and hold |stored| bytes together.
bool SparseMapFits(const SparseMap& map, std::int64_t real_size, std::int64_t stored);

// The GNU.sparse.* pax records of one member, in the order they came.
class PaxSparse {
 public:
  // True for the keys this class takes.
  static bool IsSparseKey(std::string_view key);

  // Takes one record of such a key. Reason: InvalidSparseMap().
  Error Record(std::string_view key, std::string_view value);

  // Whether any record came: the member is then sparse.
  bool seen() const { return seen_; }

  // The member as the records describe it: its real name (left as it is
  // when they give none) and size, and whether its map opens its data
  // (format 1.0) or stands in the records (formats 0.0 and 0.1, then in
  // *map). Reasons: InvalidSparseMap(), "tar: unsupported sparse format".
  Error Finish(std::string* name, std::int64_t* real_size, bool* map_in_data, SparseMap* map) const;

 private:
  bool seen_ = false;
  bool bad_ = false;  // a record that was not what its key wants
  std::optional<std::int64_t> major_, minor_, real_size_, count_;
  std::optional<std::string> name_;
  SparseMap map_;
  bool map_given_ = false;    // GNU.sparse.map (format 0.1)
  bool offset_open_ = false;  // format 0.0: an offset waits for its size
};

// Reads the map that opens the data of a format 1.0 member: decimal numbers,
// one a line (the count of segments, then each one's offset and size), up
// to a block boundary. |data_size| is the member's data with the map; *used
// is set to the bytes read, whole blocks. Reasons: InvalidSparseMap(),
// SparseMapTooLarge(), "unexpected EOF", an error of |in|.
Error ReadSparseMapInData(Stream& in, std::int64_t data_size, SparseMap* map, std::int64_t* used);

}  // namespace archive
