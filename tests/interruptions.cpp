// The interruption points of the tests' build of the program
// (updater_interrupted): the update ends itself at once, as a crash or a kill
// would, when it reaches the step that UPDATER_TEST_INTERRUPT names, given
// as "<step>:<n>" for the n-th time that step is reached ("rename:1" before
// the first rename of the move). Without the variable it runs as shipped.

#include <cstdlib>
#include <string>

#include "tests/system.h"
#include "updater/updater_testing.h"

void InterruptionPoint(const char* step) {
  const char* chosen = std::getenv("UPDATER_TEST_INTERRUPT");
  if (chosen == nullptr) return;
  const std::string where = chosen;
  const std::size_t colon = where.find(':');
  if (colon == std::string::npos || where.compare(0, colon, step) != 0) return;
  // How often this process has reached the chosen step.
  static long reached = 0;
  if (++reached == std::atol(where.c_str() + colon + 1)) testutil::EndAtOnce();
}
