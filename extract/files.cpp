#include "extract/files.h"

#include <algorithm>
#include <string>

namespace extract {

base::Error DiskBudget::Take(std::uint64_t n) {
  if (n > Left())
    return base::Error("would take more disk space than " + std::to_string(kRatio) +
                       " times the package's size (" + std::to_string(limit_) + " bytes)");
  spent_ += n;
  return base::Ok();
}

base::Error FileSink::Write(const void* data, std::size_t n) {
  const std::uint64_t prepaid = std::min<std::uint64_t>(n, prepaid_);
  if (base::Error err = budget_.Take(n - prepaid)) return note(err);
  prepaid_ -= prepaid;
  return note(file_.Write(data, n));
}

base::Error FileSink::Hole(std::uint64_t n) {
  while (n > 0) {
    if (budget_.holes_kept()) return note(file_.Skip(n));
    const std::uint64_t step = std::min(n, std::max(budget_.Left(), kProbe));
    std::uint64_t before = 0, after = 0;
    if (base::Error err = file_.DiskUse(&before)) return note(err);
    if (base::Error err = file_.Skip(step)) return note(err);
    if (base::Error err = file_.DiskUse(&after)) return note(err);
    n -= step;
    const std::uint64_t placed = after > before ? after - before : 0;
    if (step >= kProbe && placed < step / 2) budget_.set_holes_kept();
    if (base::Error err = budget_.Take(placed)) return note(err);
  }
  return base::Ok();
}

}  // namespace extract
