// The entry: anchors the process in the folder of its own executable, takes
// its role from the name it was started under, and carries out the roles
// that need no update work of their own: the hand-off from updater.exe to
// its copy updater.old, and the restart of the application after the update.

#include <string>
#include <string_view>
#include <vector>

#include "host/ascii.h"
#include "host/host.h"
#include "host/log.h"
#include "updater/launcher.h"
#include "updater/updater.h"

// Copies the file |src| to |dst|, creating or cutting |dst| first (on POSIX
// replacing it by a new file). Reports nothing: an unreadable source gives an
// empty (or partial) copy, and a destination that cannot be written keeps its
// old content.
void Copy(const std::string& src, const std::string& dst) {
  std::string data;
  (void)host::ReadFile(src, &data);
  // Owner write makes an ordinary writable file on Windows; the execute
  // bits keep the copy startable where the system looks at them, and a new
  // file gets them even where a stale copy without them is in the way.
  (void)host::WriteNewFile(dst, data, 0755);
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void handOff(const std::vector<std::string>& args) {
  Copy("./updater.exe", "./updater.old");
  (void)host::Start("./updater.old", std::vector<std::string>(args.begin() + 1, args.end()));
}

void update() {
  host::Sleep(1000000000);
  Updater();
  (void)host::Start("./veldrin.exe", {});
}

}  // namespace

int main() {
  host::InitProcess();
  std::string exe;
  if (host::Error err = host::ExecutablePath(&exe)) {
    host::WriteStderr(err.text + "\n");
    return 2;
  }
  const std::string dir = host::Dir(exe, host::kStyle);
  (void)host::Chdir(dir);

  const std::vector<std::string> args = host::Arguments();
  // Without argument 0 there is no invoked name and so no role. (Linux
  // hands a program started without arguments one empty argument.)
  if (args.empty() || args[0].empty()) host::Fatal({"no program name on the command line"});
  const std::string name = host::Base(args[0], host::kStyle);
  host::Log({"exe:", name, "exe dir:", dir});

  // Only the prefixes "updater", "updater.old" and "launcher" are tested, and
  // no character outside ASCII lower-cases into one of their letters, so
  // ASCII lower-casing decides the same as full Unicode lower-casing.
  const std::string role = host::LowerAscii(name);
  if (startsWith(role, "updater.old")) {
    update();
  } else if (startsWith(role, "updater")) {
    handOff(args);
  } else if (startsWith(role, "launcher")) {
    Launcher();
  } else {
    host::Fatal({"wrong name"});
  }
  return 0;
}
