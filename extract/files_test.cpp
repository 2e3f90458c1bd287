// What a file takes on disk as an unpacking writes it, over a stand-in for
// file systems that keep holes and file systems that fill them with zeros
// (FAT, which the tests cannot count on finding).

#include "extract/files.h"

#include <gtest/gtest.h>

namespace extract {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// A file in a file system that keeps holes or fills them, and places data
// in units of |unit| bytes.
class FakeFile : public SinkFile {
 public:
  explicit FakeFile(bool keeps_holes, std::uint64_t unit = 1)
      : keeps_holes_(keeps_holes), unit_(unit) {}
  base::Error Write(const void*, std::size_t n) override {
    place(n);
    size += n;
    return base::Ok();
  }
  base::Error Skip(std::uint64_t n) override {
    ++skips;
    if (!keeps_holes_) place(n);
    size += n;
    return base::Ok();
  }
  base::Error DiskUse(std::uint64_t* bytes) override {
    ++measures;
    *bytes = placed;
    return base::Ok();
  }
  std::uint64_t size = 0;
  std::uint64_t placed = 0;  // bytes on disk
  int skips = 0;
  int measures = 0;

 private:
  // Places the units of the |n| bytes at the end of the file.
  void place(std::uint64_t n) {
    if (n == 0) return;
    const std::uint64_t first = std::max(size / unit_, units_);
    const std::uint64_t end = (size + n - 1) / unit_ + 1;
    if (end > first) placed += (end - first) * unit_;
    units_ = std::max(units_, end);
  }

  bool keeps_holes_;
  std::uint64_t unit_;
  std::uint64_t units_ = 0;  // the units before this one are placed
};

// A budget of |bytes| (the package of a 1032th of them).
DiskBudget budgetOf(std::uint64_t bytes) { return DiskBudget(bytes / DiskBudget::kRatio); }

TEST(FileSink, AHoleTakesNothingWhereTheFileSystemKeepsHoles) {
  DiskBudget budget = budgetOf(1032 * 1000);
  FakeFile file(true);
  FileSink sink(file, budget);
  ASSERT_FALSE(sink.Write("head", 4));
  ASSERT_FALSE(sink.Hole(kTiB));
  ASSERT_FALSE(sink.Write("tail", 4));
  EXPECT_EQ(file.size, kTiB + 8);
  // One step shows that holes are kept, the next makes the rest.
  EXPECT_EQ(file.skips, 2);
  EXPECT_EQ(budget.Left(), 1032 * 1000 - 8);  // the data only
  EXPECT_TRUE(budget.holes_kept());

  FakeFile next(true);
  FileSink next_sink(next, budget);
  ASSERT_FALSE(next_sink.Hole(kTiB));
  EXPECT_EQ(next.skips, 1);  // known by now
}

TEST(FileSink, AHoleTheFileSystemFillsIsPaidAsData) {
  struct Case {
    const char* what;
    std::uint64_t budget;
    std::uint64_t hole;
    bool fits;
  } cases[] = {
      {"a hole within the budget", 10 * kMiB, 3 * kMiB, true},
      {"a hole of 1 TiB", 10 * kMiB, kTiB, false},
      {"a hole just past the budget", 10 * kMiB, 10 * kMiB, false},
      {"a small hole past a small budget", 64 * 1032, 100 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskBudget budget = budgetOf(c.budget);
    const std::uint64_t limit = budget.Left();
    FakeFile file(false);
    FileSink sink(file, budget);
    ASSERT_FALSE(sink.Write("head", 4));
    base::Error err = sink.Hole(c.hole);
    if (c.fits) {
      ASSERT_FALSE(err) << err.text;
      ASSERT_FALSE(sink.Write("tail", 4));
      // The data, the hole and the data after it.
      EXPECT_EQ(limit - budget.Left(), 4 + c.hole + 4);
    } else {
      EXPECT_EQ(err.text, "would take more disk space than 1032 times the package's size (" +
                              std::to_string(limit) + " bytes)");
      EXPECT_TRUE(sink.write_error());
      // It stopped within one step of the budget.
      EXPECT_LE(file.placed, limit + FileSink::kProbe);
    }
    EXPECT_FALSE(budget.holes_kept());
  }
}

TEST(FileSink, DataUseWhatWasReservedForThemFirst) {
  DiskBudget budget = budgetOf(100 * 1032);
  ASSERT_FALSE(budget.Take(60 * 1032));  // reserved for the file
  FakeFile file(false);
  FileSink sink(file, budget, 60 * 1032);
  const std::string data(20 * 1032, 'd');
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(sink.Write(data.data(), data.size()));
  EXPECT_EQ(budget.Left(), 40 * 1032);  // nothing more
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(sink.Write(data.data(), data.size()));
  EXPECT_EQ(budget.Left(), 0u);
  EXPECT_TRUE(sink.Write("x", 1));
}

// Data written from start to end are charged the blocks they fall in, those
// of a reservation first, and are never measured: that costs a system call.
TEST(FileSink, DataFromStartToEndPayTheirBlocksUnmeasured) {
  struct Case {
    const char* what;
    std::uint64_t block;
    std::uint64_t reserved;
    std::uint64_t charged;
  } cases[] = {
      {"blocks of a byte", 1, 0, 10000},
      {"blocks of 4 KiB", 4096, 0, 12288},
      {"part reserved", 4096, 8192, 12288},
      {"more reserved than written", 4096, 16384, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskBudget budget = budgetOf(kMiB);
    budget.set_block(c.block);
    const std::uint64_t limit = budget.Left();
    ASSERT_FALSE(budget.Take(c.reserved));
    FakeFile file(true, c.block);
    FileSink sink(file, budget, c.reserved);
    const std::string data(1000, 'd');
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(sink.Write(data.data(), data.size()));
    ASSERT_FALSE(sink.Settle());
    EXPECT_EQ(limit - budget.Left(), c.charged);
    EXPECT_EQ(file.measures, 0);
  }
}

// Two bytes at the end of one block and the start of the next, between
// holes, place two blocks; where the file system places larger units than
// the blocks counted (NTFS a sparse file's 64 KiB), the file is measured.
// The budget pays for what is placed, and refuses before it is passed by
// more than one write or hole placed beyond what was charged for it (the
// pieces were charged 2 bytes each).
TEST(FileSink, DataBetweenHolesPayWhatTheFileSystemPlaces) {
  constexpr std::uint64_t kPieces = 64, kApart = 8192;
  constexpr std::uint64_t kNeed4K = kPieces * 2 * 4096;
  constexpr std::uint64_t kNeed64K = (kPieces * kApart / 65536 + 1) * 65536;
  constexpr std::uint64_t kFilled = (kPieces + 1) * kApart;
  struct Case {
    const char* what;
    std::uint64_t unit;  // of the file system; the budget counts 4 KiB
    bool keeps_holes;
    std::uint64_t budget;
    bool fits;
    std::uint64_t most_over;  // what may be charged beyond what is placed
    std::uint64_t most_past;  // what may be placed past the budget
  } cases[] = {
      {"blocks of 4 KiB", 4096, true, kNeed4K, true, 0, 0},
      {"blocks of 4 KiB, short", 4096, true, kNeed4K - 4096, false, 0, 0},
      {"units of 64 KiB", 65536, true, kNeed64K + kNeed4K, true, kNeed4K, 0},
      {"units of 64 KiB, short", 65536, true, kNeed64K / 2, false, 0, 2 * 65536},
      // The block a hole's zeros end in is paid again by the data in it,
      // until the next hole.
      {"holes filled", 4096, false, kFilled + 4096, true, 4096, 0},
      {"holes filled, short", 4096, false, kFilled / 2, false, 0, kApart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiskBudget budget((c.budget + DiskBudget::kRatio - 1) / DiskBudget::kRatio);
    budget.set_block(4096);
    const std::uint64_t limit = budget.Left();
    FakeFile file(c.keeps_holes, c.unit);
    FileSink sink(file, budget);
    base::Error err = base::Ok();
    for (std::uint64_t k = 1; k <= kPieces && !err; ++k) {
      err = sink.Hole(k * kApart - 1 - file.size);
      if (!err) err = sink.Write("ab", 2);
    }
    if (!err) err = sink.Hole(kApart - 1);
    if (!err) err = sink.Settle();
    const std::uint64_t charged = limit - budget.Left();
    if (c.fits) {
      ASSERT_FALSE(err) << err.text;
      EXPECT_EQ(file.size, kFilled);
      EXPECT_GE(charged, file.placed);
      EXPECT_LE(charged, file.placed + c.most_over);
    } else {
      EXPECT_EQ(err.text, "would take more disk space than 1032 times the package's size (" +
                              std::to_string(limit) + " bytes)");
      EXPECT_TRUE(sink.write_error());
      EXPECT_LE(file.placed, limit + c.most_past);
    }
  }
}

TEST(DiskBudget, ReservesWholeBlocksAsFarAsTheyAreLeft) {
  DiskBudget budget = budgetOf(100 * 1032);  // 103200 bytes: 25 blocks and a part
  budget.set_block(4096);
  EXPECT_EQ(budget.Reservable(0), 0u);
  EXPECT_EQ(budget.Reservable(1), 4096u);
  EXPECT_EQ(budget.Reservable(4096), 4096u);
  EXPECT_EQ(budget.Reservable(4097), 8192u);
  EXPECT_EQ(budget.Reservable(100000), 102400u);
  EXPECT_EQ(budget.Reservable(UINT64_MAX), 102400u);
  EXPECT_EQ(DiskBudget(0).Reservable(UINT64_MAX), UINT64_MAX);  // blocks of a byte
}

TEST(DiskBudget, ANotKnownPackageSizeBoundsNothing) {
  DiskBudget budget(0);
  EXPECT_FALSE(budget.Take(UINT64_MAX / 2));
  EXPECT_FALSE(budget.Take(UINT64_MAX / 2));
  EXPECT_EQ(DiskBudget::Unpacked(UINT64_MAX / 1000), UINT64_MAX);
  EXPECT_EQ(DiskBudget::Unpacked(3), 3096u);
}

}  // namespace
}  // namespace extract
