// TEMPORARY: stand-ins for the process functions until process_*.cpp land,
// so that the test binary links. Delete this file then.
#include "host/host.h"

namespace host {

void InitProcess() {}

std::vector<std::string> Arguments() { return {}; }

Error Start(const std::string& program, const std::vector<std::string>&) {
  return Error("start " + program + ": not built yet");
}

Error RunAndWait(const std::string& program, const std::vector<std::string>&,
                 const std::string&, const std::string&, int*) {
  return Error("run " + program + ": not built yet");
}

}  // namespace host
