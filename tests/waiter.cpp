// Stands for the running application in the tests: writes "running.txt" in
// its working folder, waits until "stop.txt" appears there (a minute at
// most), then removes "running.txt" and ends. Given a number of
// milliseconds, it also ends by itself once that time has passed, counted
// from when the path given next appears (from its start without one), as an
// application still closing when the update looks at its files.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

constexpr std::int64_t kMillisecond = 1000000;

bool exists(const std::string& path) {
  host::FileInfo info;
  return !host::Lstat(path, &info);
}

}  // namespace

int main() {
  host::InitProcess();
  const std::vector<std::string> args = host::Arguments();
  (void)host::WriteFile("running.txt", "", 0644);
  const std::int64_t give_up = host::MonotonicNow() + 60000 * kMillisecond;
  std::int64_t end = give_up;
  if (args.size() > 1) {
    if (args.size() > 2) {
      while (!exists(args[2]) && !exists("stop.txt") && host::MonotonicNow() < give_up)
        host::Sleep(kMillisecond);
    }
    const std::int64_t closing = std::atoll(args[1].c_str()) * kMillisecond;
    end = std::min(give_up, host::MonotonicNow() + closing);
  }
  while (host::MonotonicNow() < end && !exists("stop.txt")) host::Sleep(10 * kMillisecond);
  (void)host::Remove("running.txt");
  return 0;
}
