// Records how it was started: writes its arguments, one per line after the
// line "started", to "started.txt" in its working folder.
#include "host/host.h"
int main() {
  std::string text = "started\n";
  for (const std::string& a : host::Arguments()) text += a + "\n";
  (void)host::WriteFile("started.txt", text, 0644);
  return 0;
}
