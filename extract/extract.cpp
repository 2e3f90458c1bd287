#include "extract/extract.h"

namespace extract {

host::Error UnpackZip(const archive::Source&, const std::string&) {
  return host::Error("todo");
}
host::Error UnpackGzip(archive::Stream&, const std::string&) {
  return host::Error("todo");
}

}  // namespace extract
