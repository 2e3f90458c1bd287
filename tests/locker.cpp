// Holds a folder lock for the tests: takes the lock of the folder named by
// its first argument (its working folder without one), or with a second
// argument "user" this user's lock of it, waiting a minute at most,
// then writes "locked.txt" in its working folder and waits until
// "release.txt" appears there (a minute at most). It then ends without
// releasing the lock, as a holder that dies would: the system releases it.
// Ends with status 1 when it could not take the lock, 2 on an error.
#include <string>
#include <vector>

#include "host/host.h"

int main() {
  host::InitProcess();
  const std::vector<std::string> args = host::Arguments();
  const std::string folder = args.size() > 1 ? args[1] : ".";
  const bool users = args.size() > 2 && args[2] == "user";
  host::FolderLock lock;
  host::UserLock mine;
  bool taken = false;
  for (int i = 0; i < 1200 && !taken; ++i) {
    if (users ? mine.TryLock(folder, &taken) : lock.TryLock(folder, &taken)) host::Exit(2);
    if (!taken) host::Sleep(50000000);
  }
  if (!taken) host::Exit(1);
  (void)host::WriteFile("locked.txt", "", 0644);
  host::FileInfo info;
  for (int i = 0; i < 1200 && host::Stat("release.txt", &info); ++i) host::Sleep(50000000);
  host::Exit(0);
}
