// libFuzzer harness of the Windows command-line rules: any line splits
// without fault; a line built from a program and arguments splits back into
// them; each argument quoted on its own comes back unchanged; the names tried
// for a program all start with it.
//
// The input is the program, its arguments and last a PATHEXT value, each
// ended by a NUL byte (the last one need not be); the whole input is also
// split as a command line. Built with -DUPDATER_FUZZ=ON (fuzz/README.md).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "cmdline_fuzz: %s: [%.*s]\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)base::SplitCommandLine(input);

  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t nul = std::min(input.find('\0', start), input.size());
    parts.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  const std::string pathext = parts.size() > 1 ? parts.back() : "";
  if (parts.size() > 1) parts.pop_back();
  const std::string program = parts.front();
  const std::vector<std::string> args(parts.begin() + 1, parts.end());

  // A '"' cannot be carried in argument 0; it is dropped.
  std::string expected0;
  for (char c : program)
    if (c != '"') expected0 += c;
  const std::string line = base::BuildCommandLine(program, args);
  const std::vector<std::string> split = base::SplitCommandLine(line);
  if (split.size() != args.size() + 1) Fail("argument count", line);
  if (split[0] != expected0) Fail("argument 0", line);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (split[i + 1] != args[i]) Fail("argument", line);
    const std::string alone = "x " + base::QuoteArgument(args[i]);
    const std::vector<std::string> back = base::SplitCommandLine(alone);
    if (back.size() != 2 || back[1] != args[i]) Fail("quoted alone", alone);
  }

  for (const char* ext : {pathext.c_str(), static_cast<const char*>(nullptr)}) {
    const std::vector<std::string> names = base::ProgramCandidates(program, ext);
    if (names.empty() || names[0] != program) Fail("first candidate", program);
    for (const std::string& name : names)
      if (name.compare(0, program.size(), program) != 0) Fail("candidate", name);
  }
  return 0;
}
