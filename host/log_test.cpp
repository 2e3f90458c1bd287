/*
 * Pins the exact text FormatLogLine gives for fixed times, so no clock or log file is involved.
 */
#include "host/log.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(LogLine, HasTheTimePrefixAndOneBlankBetweenValues) {
  const LocalTime t{2026, 3, 7, 9, 5, 1};
  EXPECT_EQ(FormatLogLine(t, {"exe:", "updater.exe", "exe dir:", "C:\\Apps\\App"}),
            "2026/03/07 09:05:01 exe: updater.exe exe dir: C:\\Apps\\App\n");
  EXPECT_EQ(FormatLogLine(t, {"no update"}), "2026/03/07 09:05:01 no update\n");
}

TEST(LogLine, AddsALineEndOnlyWhenMissing) {
  const LocalTime t{1999, 12, 31, 23, 59, 59};
  // The final line feed is cut before escaping, then added back.
  EXPECT_EQ(FormatLogLine(t, {"done\n"}), "1999/12/31 23:59:59 done\n");
  // The blank is the prefix's own.
  EXPECT_EQ(FormatLogLine(t, {}), "1999/12/31 23:59:59 \n");
}

}  // namespace
}  // namespace host
