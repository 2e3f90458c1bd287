// Stands for the running application in the tests: writes "running.txt" in
// its working folder, waits until "stop.txt" appears there (a minute at
// most), then removes "running.txt" and ends.
#include "host/host.h"

int main() {
  host::InitProcess();
  (void)host::WriteFile("running.txt", "", 0644);
  host::FileInfo info;
  for (int i = 0; i < 1200 && host::Stat("stop.txt", &info); ++i) host::Sleep(50000000);
  (void)host::Remove("running.txt");
  return 0;
}
