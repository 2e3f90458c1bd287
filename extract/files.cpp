#include "extract/files.h"

#include <algorithm>
#include <string>

namespace extract {

host::Error DiskBudget::Take(std::uint64_t n) {
  if (n > Left())
    return host::Error("would take more disk space than " + std::to_string(kRatio) +
                       " times the package's size (" + std::to_string(limit_) + " bytes)");
  spent_ += n;
  return host::Ok();
}

host::Error FileSink::Write(const void* data, std::size_t n) {
  const std::uint64_t prepaid = std::min<std::uint64_t>(n, prepaid_);
  if (host::Error err = budget_.Take(n - prepaid)) return note(err);
  prepaid_ -= prepaid;
  counted_ += n;
  return note(file_.Write(data, n));
}

host::Error FileSink::Hole(std::uint64_t n) {
  while (n > 0) {
    const bool kept = budget_.holes_kept();
    std::uint64_t before = 0;
    if (!kept) {
      if (host::Error err = file_.DiskUse(&before)) return note(err);
    }
    const std::uint64_t step = kept ? n : std::min(n, std::max(budget_.Left(), kProbe));
    if (host::Error err = file_.Skip(step)) return note(err);
    n -= step;
    std::uint64_t after = 0;
    if (host::Error err = file_.DiskUse(&after)) return note(err);
    if (!kept && step >= kProbe && (after <= before || after - before < step / 2))
      budget_.set_holes_kept();
    // What the file takes beyond what was paid: zeros in place of the hole,
    // or the rest of a block that data only began.
    const std::uint64_t known = counted_ + prepaid_;
    if (after > known) {
      if (host::Error err = budget_.Take(after - known)) return note(err);
      counted_ += after - known;
    }
  }
  return host::Ok();
}

}  // namespace extract
