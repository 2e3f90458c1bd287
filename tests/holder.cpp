// Stands for a virus scanner or a sync client in the tests: opens a file the
// moment it appears, without delete sharing, and holds it for a while.
// Arguments: the file, how long to hold it in milliseconds, and optionally a
// path whose appearance starts that time (else it starts at once). Writes
// "held.txt" in its working folder once it holds the file, ends the hold
// early when "stop.txt" appears there, then closes the file, writes
// "released.txt" and ends with 0. Ends with 2 when it never got the file
// (a minute at most, or until "stop.txt").
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/system.h"

namespace {

constexpr std::int64_t kMillisecond = 1000000;

bool stopped() { return testutil::Lexists("stop.txt"); }

}  // namespace

int main() {
  host::InitProcess();
  const std::vector<std::string> args = host::Arguments();
  if (args.size() < 3) return 2;
  const std::int64_t hold_ms = std::atoll(args[2].c_str());
  auto held = std::make_unique<testutil::HeldFile>();
  const std::int64_t give_up = host::MonotonicNow() + 60000 * kMillisecond;
  while (held->Open(args[1], testutil::Hold::kNoDeleteSharing)) {
    if (host::MonotonicNow() > give_up || stopped()) return 2;
    host::Sleep(kMillisecond);
  }
  (void)host::WriteFile("held.txt", "", 0644);
  if (args.size() > 3) {
    while (!testutil::Lexists(args[3]) && !stopped()) host::Sleep(kMillisecond);
  }
  const std::int64_t end = host::MonotonicNow() + hold_ms * kMillisecond;
  while (host::MonotonicNow() < end && !stopped()) host::Sleep(10 * kMillisecond);
  held.reset();
  (void)host::WriteFile("released.txt", "", 0644);
  return 0;
}
