// Records how it was started, for the tests that start programs. In its
// working folder it writes a line to standard output and one to standard
// error, then "env.txt" (the values of SYSTEMROOT and ARGREC_PROBE, "<unset>"
// when missing, its console as testutil::ConsoleState tells it and what it
// was given to do on SIGXFSZ, as testutil::FileSizeSignal tells it), then
// "started.txt": the line "started" and its arguments, one per line.
// started.txt is written under another name and renamed, so it appears whole
// and last. With ARGREC_LINGER set it then sleeps that many milliseconds and
// writes "done.txt". Ends with the status in ARGREC_STATUS (0 without).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "tests/system.h"

static std::string Var(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

int main() {
  // Before InitProcess, which ignores the signal.
  const std::string file_size_signal = testutil::FileSizeSignal();
  host::InitProcess();
  // First, so that a test that sees started.txt knows these are written.
  std::fputs("argrec: standard output\n", stdout);
  std::fflush(stdout);
  host::WriteStderr("argrec: standard error\n");
  (void)host::WriteFile(
      "env.txt",
      "SYSTEMROOT=" + Var("SYSTEMROOT") + "\nARGREC_PROBE=" + Var("ARGREC_PROBE") +
          "\nCONSOLE=" + testutil::ConsoleState() + "\nSIGXFSZ=" + file_size_signal + "\n",
      0644);
  std::string text = "started\n";
  for (const std::string& a : host::Arguments()) text += a + "\n";
  if (!host::WriteFile("started.tmp", text, 0644)) (void)host::Rename("started.tmp", "started.txt");
  if (const char* linger = std::getenv("ARGREC_LINGER")) {
    host::Sleep(std::atoll(linger) * 1000000);
    (void)host::WriteFile("done.txt", "", 0644);
  }
  const char* status = std::getenv("ARGREC_STATUS");
  return status ? std::atoi(status) : 0;
}
