// The entry: anchors the process in the folder of its own executable, takes
// its role from the name it was started under, and carries out the roles
// that need no update work of their own: the hand-off from updater.exe to
// its copy updater.old, and the restart of the application after the update.

#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "host/host.h"
#include "updater/launcher.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace {

// The copy that performs the update, so that the program's own file can be
// replaced too.
constexpr const char* kCopy = "./updater.old";
constexpr const char* kApplication = "./veldrin.exe";

// True when |a| and |b| name the same file.
bool sameFile(const std::string& a, const std::string& b) {
  host::FileInfo info_a, info_b;
  if (host::Stat(a, &info_a) || host::Stat(b, &info_b)) return false;
  // An identity of 0 is unknown, not equal to another unknown one.
  return info_a.id != 0 && info_a.id == info_b.id && info_a.volume == info_b.volume;
}

}  // namespace

// Copies the file |src| to |dst|, replacing |dst| by a new file (see
// host::WriteNewFile). Returns the first error, and then |dst| is not the
// copy. A |dst| that is |src| itself is left as it is; one that cannot be
// replaced but already holds the same bytes (on Windows, a copy that is
// running) is the copy already.
base::Error Copy(const std::string& src, const std::string& dst) {
  std::string data;
  if (base::Error err = host::ReadFile(src, &data)) return err;
  if (sameFile(src, dst)) return base::Ok();
  // Owner write makes an ordinary writable file on Windows; the execute
  // bits keep the copy startable where the system looks at them, and a new
  // file gets them even where a stale copy without them is in the way.
  base::Error err = host::WriteNewFile(dst, data, 0755);
  if (!err) return err;
  std::string there;
  if (!host::ReadFile(dst, &there) && there == data) return base::Ok();
  return err;
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Copies this program's own file |exe|, whatever its name, and starts the
// copy with this process's arguments. A copy that fails leaves no copy to
// start: whatever stands at its name is an earlier version's.
void handOff(const std::string& exe, const std::vector<std::string>& args) {
  if (base::Error err = Copy(exe, kCopy)) Fatal({err.text});
  // No console window that a person could close before the move is done.
  const std::vector<std::string> passed(args.begin() + 1, args.end());
  if (base::Error err = host::Start(kCopy, passed, host::ConsoleWindow::kNone)) Fatal({err.text});
}

void update() {
  host::Sleep(1000000000);
  Updater();
  // The update is done whether or not the application starts.
  if (base::Error err = host::Start(kApplication, {})) Log({err.text});
}

}  // namespace

int main() {
  host::InitProcess();
  std::string exe;
  if (base::Error err = host::ExecutablePath(&exe)) {
    host::WriteStderr(err.text + "\n");
    return 2;
  }
  const std::string dir = base::Dir(exe, host::kStyle);
  const base::Error chdir_error = host::Chdir(dir);

  const std::vector<std::string> args = host::Arguments();
  // Without argument 0 there is no invoked name and so no role. (Linux
  // hands a program started without arguments one empty argument.)
  if (args.empty() || args[0].empty()) Fatal({"no program name on the command line"});
  const std::string name = base::Base(args[0], host::kStyle);
  Log({"exe:", name, "exe dir:", dir});

  // Only the prefixes "updater", "updater.old" and "launcher" are tested, and
  // no character outside ASCII lower-cases into one of their letters, so
  // ASCII lower-casing decides the same as full Unicode lower-casing.
  const std::string role = base::LowerAscii(name);
  if (startsWith(role, "launcher")) Launcher();
  if (!startsWith(role, "updater")) Fatal({"wrong name"});
  // Both roles left work on names relative to the application folder:
  // anywhere else they would copy, delete and move the wrong files.
  if (chdir_error) Fatal({chdir_error.text});
  if (startsWith(role, "updater.old")) {
    update();
  } else {
    handOff(exe, args);
  }
  return 0;
}
