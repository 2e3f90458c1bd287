// The read-ahead window gives exactly what the source underneath gives, for
// any order of reads, and reads that source once for many small pieces.

#include "archive/stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace archive {
namespace {

// A source in memory that counts its reads and fails on demand.
class CountingSource : public Source {
 public:
  explicit CountingSource(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
  std::uint64_t Size() const override { return size_; }
  Error ReadAt(std::uint64_t offset, void* buf, std::size_t n, std::size_t* got) const override {
    ++reads;
    if (fail) {
      *got = 0;
      return Error("read failed");
    }
    return memory_.ReadAt(offset, buf, n, got);
  }
  mutable int reads = 0;
  bool fail = false;

 private:
  MemorySource memory_;
  std::uint64_t size_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

TEST(ReadAheadSource, GivesWhatTheSourceGivesInAnyOrder) {
  constexpr std::size_t kWindow = ReadAheadSource::kWindow;
  const std::string bytes = pattern(3 * kWindow + 1234);
  const MemorySource direct(bytes);
  CountingSource inner(bytes);
  const ReadAheadSource ahead(inner);
  struct Read {
    std::uint64_t offset;
    std::size_t n;
  } const reads[] = {
      {0, 30},                 // fills the window
      {30, 1000},              // inside it
      {kWindow - 10, 20},      // across its end: read ahead anew
      {5, 5},                  // behind it
      {kWindow, kWindow / 2},  // large: straight through
      {kWindow + 100, kWindow / 2 - 1},
      {bytes.size() - 10, 30},  // across the end of the source
      {bytes.size(), 4},        // at the end
      {bytes.size() + 5, 4},    // past it
      {UINT64_MAX - 2, 4},
      {bytes.size() - 3, 3},
      {0, 0},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(testing::Message() << r.offset << " +" << r.n);
    std::string want(r.n, '\0'), have(r.n, '\0');
    std::size_t want_got = 0, have_got = 0;
    ASSERT_FALSE(direct.ReadAt(r.offset, want.data(), r.n, &want_got));
    ASSERT_FALSE(ahead.ReadAt(r.offset, have.data(), r.n, &have_got));
    EXPECT_EQ(have_got, want_got);
    EXPECT_EQ(have.substr(0, have_got), want.substr(0, want_got));
  }
}

TEST(ReadAheadSource, ReadsTheSourceOnceForManySmallPiecesInOrder) {
  const std::string bytes = pattern(ReadAheadSource::kWindow);
  CountingSource inner(bytes);
  const ReadAheadSource ahead(inner);
  char buf[100];
  std::size_t got = 0;
  for (std::uint64_t at = 0; at + sizeof buf <= bytes.size(); at += sizeof buf) {
    ASSERT_FALSE(ahead.ReadAt(at, buf, sizeof buf, &got));
    ASSERT_EQ(got, sizeof buf);
  }
  EXPECT_EQ(inner.reads, 1);
}

TEST(ReadAheadSource, AFailedReadLeavesNothingBehind) {
  const std::string bytes = pattern(1000);
  CountingSource inner(bytes);
  const ReadAheadSource ahead(inner);
  char buf[10];
  std::size_t got = 7;
  inner.fail = true;
  EXPECT_EQ(ahead.ReadAt(0, buf, sizeof buf, &got).text, "read failed");
  EXPECT_EQ(got, 0u);
  inner.fail = false;
  ASSERT_FALSE(ahead.ReadAt(0, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), bytes.substr(0, 10));
}

}  // namespace
}  // namespace archive
