// What a file takes on disk as an unpacking writes it, over a stand-in for
// file systems that keep holes and file systems that fill them with zeros
// (FAT, which the tests cannot count on finding).

#include "extract/files.h"

#include <gtest/gtest.h>

namespace extract {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// A file in a file system that keeps holes or fills them, and counts bytes.
class FakeFile : public SinkFile {
 public:
  explicit FakeFile(bool keeps_holes) : keeps_holes_(keeps_holes) {}
  base::Error Write(const void*, std::size_t n) override {
    size += n;
    placed += n;
    return base::Ok();
  }
  base::Error Skip(std::uint64_t n) override {
    ++skips;
    size += n;
    if (!keeps_holes_) placed += n;
    return base::Ok();
  }
  base::Error DiskUse(std::uint64_t* bytes) override {
    *bytes = placed;
    return base::Ok();
  }
  std::uint64_t size = 0;
  std::uint64_t placed = 0;  // bytes on disk
  int skips = 0;

 private:
  bool keeps_holes_;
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

TEST(DiskBudget, ANotKnownPackageSizeBoundsNothing) {
  DiskBudget budget(0);
  EXPECT_FALSE(budget.Take(UINT64_MAX / 2));
  EXPECT_FALSE(budget.Take(UINT64_MAX / 2));
  EXPECT_EQ(DiskBudget::Unpacked(UINT64_MAX / 1000), UINT64_MAX);
  EXPECT_EQ(DiskBudget::Unpacked(3), 3096u);
}

}  // namespace
}  // namespace extract
