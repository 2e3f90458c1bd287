// Sparse maps of tar members: the pax records of formats 0.0 and 0.1, the
// map at the start of a format 1.0 member's data, and the check that a map
// describes its member.

#include "archive/tar_sparse.h"

#include <cstddef>

#include "archive/bytes.h"

namespace archive {
namespace {

constexpr std::size_t kBlock = 512;
// At most 18 digits: every such number fits a signed 64-bit value.
constexpr std::size_t kMaxMapDigits = 18;

// IsSparseKey looks at this prefix alone, so a GNU.sparse key not listed below still reaches
// Record, where it marks the member as sparse and changes nothing else.
constexpr std::string_view kKeyPrefix = "GNU.sparse.";
constexpr std::string_view kKeyMajor = "GNU.sparse.major";
constexpr std::string_view kKeyMinor = "GNU.sparse.minor";
constexpr std::string_view kKeyName = "GNU.sparse.name";
constexpr std::string_view kKeyRealSize = "GNU.sparse.realsize";  // format 1.0
constexpr std::string_view kKeySize = "GNU.sparse.size";          // formats 0.x
constexpr std::string_view kKeyCount = "GNU.sparse.numblocks";
constexpr std::string_view kKeyOffset = "GNU.sparse.offset";      // format 0.0,
constexpr std::string_view kKeyNumbytes = "GNU.sparse.numbytes";  // in pairs
constexpr std::string_view kKeyMap = "GNU.sparse.map";            // format 0.1

// "offset,size,offset,size,..." of format 0.1; empty for no segment.
bool parseMapText(std::string_view text, SparseMap* map) {
  // The text replaces what earlier records gave, pairs from offset and numbytes records included.
  map->clear();
  if (text.empty()) return true;
  std::int64_t values[2];
  for (std::size_t n = 0;; ++n) {
    const std::size_t comma = text.find(',');
    if (!ParseDecimal(text.substr(0, comma), &values[n % 2])) return false;
    if (n % 2 == 1) map->push_back({values[0], values[1]});
    // The text must end on a size. With "0,3,50", n = 1 stores {0, 3}, then n = 2 finds no further
    // comma and the map is refused. An empty item fails in ParseDecimal.
    if (comma == std::string_view::npos) return n % 2 == 1;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

Error InvalidSparseMap() { return Error("tar: invalid sparse map"); }
Error SparseMapTooLarge() { return Error("tar: sparse map too large"); }

bool ParseDecimal(std::string_view text, std::int64_t* value) {
  if (text.empty()) return false;
  std::int64_t x = 0;
  for (char c : text) {
    // Testing x before the step keeps x * 10 + 9 from overflowing. The largest number taken is
    // thus 9223372036854775799, 8 below INT64_MAX.
    if (c < '0' || c > '9' || x > (INT64_MAX - 9) / 10) return false;
    x = x * 10 + (c - '0');
  }
  *value = x;
  return true;
}

bool SparseMapFits(const SparseMap& map, std::int64_t real_size, std::int64_t stored) {
  if (real_size < 0) return false;
  std::int64_t end = 0;  // of the segment before
  std::int64_t total = 0;
  for (const SparseSegment& s : map) {
    // As end starts at 0, the first test also refuses a negative offset. The subtraction cannot
    // overflow once the offset is known to lie in the file, while offset + size could. A segment
    // {100, 0} in a file of 100 bytes passes.
    if (s.offset < end || s.size < 0 || s.offset > real_size || s.size > real_size - s.offset)
      return false;
    end = s.offset + s.size;
    total += s.size;  // no overflow: each lies inside the file, apart
  }
  return total == stored;
}

bool PaxSparse::IsSparseKey(std::string_view key) {
  return key.substr(0, kKeyPrefix.size()) == kKeyPrefix;
}

Error PaxSparse::Record(std::string_view key, std::string_view value) {
  // Set before the value is looked at, so a malformed record still makes the member sparse. Its
  // fault waits in bad_ until Finish.
  seen_ = true;
  std::int64_t number = 0;
  const bool numeric = ParseDecimal(value, &number);
  if (key == kKeyName) {
    if (value.empty() || value.find('\0') != std::string_view::npos) bad_ = true;
    name_ = std::string(value);
    return Ok();
  }
  if (key == kKeyMap) {
    map_given_ = true;
    if (!parseMapText(value, &map_)) bad_ = true;
    return Ok();
  }
  std::optional<std::int64_t>* slot = key == kKeyMajor      ? &major_
                                      : key == kKeyMinor    ? &minor_
                                      : key == kKeyRealSize ? &real_size_
                                      : key == kKeySize     ? &real_size_
                                      : key == kKeyCount    ? &count_
                                                            : nullptr;
  if (slot) {
    if (!numeric) bad_ = true;
    *slot = number;
  } else if (key == kKeyOffset) {
    if (!numeric || offset_open_) bad_ = true;
    map_.push_back({number, 0});
    offset_open_ = true;
  } else if (key == kKeyNumbytes) {
    if (!numeric || !offset_open_) bad_ = true;
    // A numbytes record may come before an offset; bad_ is then set, but back() on an empty map
    // would be undefined.
    if (!map_.empty()) map_.back().size = number;
    offset_open_ = false;
  }
  // Other GNU.sparse keys add nothing this reader needs.
  return Ok();
}

Error PaxSparse::Finish(std::string* name, std::int64_t* real_size, bool* map_in_data,
                        SparseMap* map) const {
  if (major_ || minor_) {
    // Either key selects this branch. A missing minor counts as 0, so major 1 alone is format 1.0;
    // a missing major is refused.
    if (major_.value_or(-1) != 1 || minor_.value_or(0) != 0)
      return Error("tar: unsupported sparse format " + std::to_string(major_.value_or(0)) + "." +
                   std::to_string(minor_.value_or(0)));
    *map_in_data = true;
  } else {
    // Formats 0.0 and 0.1: the map stands in the records, or at least
    // their count does.
    if (map_.empty() && !map_given_ && !count_) return InvalidSparseMap();
    if (offset_open_ || (count_ && *count_ != static_cast<std::int64_t>(map_.size())))
      return InvalidSparseMap();
    *map_in_data = false;
    *map = map_;
  }
  // Tested after the version, so that a member of an unknown format is reported as such even when
  // its other records make no sense here.
  if (bad_ || !real_size_) return InvalidSparseMap();
  *real_size = *real_size_;
  if (name_) *name = *name_;
  return Ok();
}

Error ReadSparseMapInData(Stream& in, std::int64_t data_size, SparseMap* map, std::int64_t* used) {
  map->clear();
  *used = 0;
  unsigned char block[kBlock];
  // A full position stands for an empty buffer, so the first call of next reads a block.
  std::size_t pos = kBlock;
  // The next number and its line end, from the blocks as they come.
  auto next = [&](std::int64_t* value) -> Error {
    std::string digits;
    for (;;) {
      if (pos == kBlock) {
        // Checked before each block, which bounds the map at 2048 blocks whatever its count says.
        if (*used >= kMaxSparseMapBytes) return SparseMapTooLarge();
        if (data_size - *used < static_cast<std::int64_t>(kBlock)) return InvalidSparseMap();
        if (Error err = ReadExactly(in, block, kBlock)) return err;
        *used += kBlock;
        pos = 0;
      }
      const char c = static_cast<char>(block[pos++]);
      if (c == '\n') break;
      // The line end is tested first, so 18 digits pass and a 19th character is refused. This also
      // bounds the string on a line without an end.
      if (digits.size() == kMaxMapDigits) return InvalidSparseMap();
      digits.push_back(c);
    }
    return ParseDecimal(digits, value) ? Ok() : InvalidSparseMap();
  };
  std::int64_t count = 0;
  if (Error err = next(&count)) return err;
  // The count reserves nothing: the map grows as numbers are read, so a huge count costs no memory
  // by itself.
  for (std::int64_t i = 0; i < count; ++i) {
    SparseSegment s;
    if (Error err = next(&s.offset)) return err;
    if (Error err = next(&s.size)) return err;
    map->push_back(s);
  }
  // What follows the last number in its block is dropped, and the stream stands at the first
  // stored byte.
  return Ok();
}

}  // namespace archive
