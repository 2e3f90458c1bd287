/*
 * Keeps the bytes an unpacking places on disk within a budget that its file sinks share. Data are
 * paid for before they are written, by block arithmetic; holes are paid for afterwards, from the
 * measured disk use. Both add to one running charge per file, so a later measurement takes only
 * the excess.
 */
#include "extract/files.h"

#include <algorithm>
#include <string>

namespace extract {

base::Error DiskBudget::Take(std::uint64_t n) {
  // Comparing before adding keeps spent_ at or below limit_, so Left() cannot wrap.
  if (n > Left())
    return base::Error("would take more disk space than " + std::to_string(kRatio) +
                       " times the package's size (" + std::to_string(limit_) + " bytes)");
  spent_ += n;
  return base::Ok();
}

std::uint64_t DiskBudget::Reservable(std::uint64_t n) const {
  const std::uint64_t b = block();
  const std::uint64_t whole = Left() / b * b;
  if (n >= whole) return whole;
  // Rounds up without computing n + b - 1, which could overflow: with blocks of 4096, 4097 gives
  // 8192.
  return n == 0 ? 0 : ((n - 1) / b + 1) * b;  // at most |whole|
}

base::Error FileSink::Write(const void* data, std::size_t n) {
  if (n > 0) {
    // The blocks from the one that holds the first byte to the one that
    // holds the last, less those paid for.
    const std::uint64_t b = budget_.block();
    // With blocks of 4096, pos_ 5000, paid_end_ 8192 and n 4000, first is 8192 and end 12288, so
    // 4096 bytes are taken.
    const std::uint64_t first = std::max(pos_ / b * b, paid_end_);
    const std::uint64_t end = ((pos_ + n - 1) / b + 1) * b;
    if (end > first) {
      if (base::Error err = budget_.Take(end - first)) return note(err);
      charged_ += end - first;
      paid_end_ = end;
    }
  }
  if (base::Error err = file_.Write(data, n)) return note(err);
  pos_ += n;
  if (!after_hole_ || n == 0) return base::Ok();
  after_hole_ = false;
  return measure();
}

base::Error FileSink::Hole(std::uint64_t n) {
  if (n == 0) return base::Ok();
  holes_ = after_hole_ = true;
  while (n > 0) {
    if (budget_.holes_kept()) {
      if (base::Error err = file_.Skip(n)) return note(err);
      pos_ += n;
      return base::Ok();
    }
    // The kProbe minimum keeps the loop advancing when the budget has nothing left.
    const std::uint64_t step = std::min(n, std::max(budget_.Left(), kProbe));
    std::uint64_t before = 0, after = 0;
    if (base::Error err = file_.DiskUse(&before)) return note(err);
    if (base::Error err = file_.Skip(step)) return note(err);
    if (base::Error err = file_.DiskUse(&after)) return note(err);
    n -= step;
    pos_ += step;
    if (step >= kProbe && (after > before ? after - before : 0) < step / 2)
      budget_.set_holes_kept();
    if (base::Error err = chargeUse(after)) return err;
  }
  return base::Ok();
}

base::Error FileSink::Settle() { return holes_ ? measure() : base::Ok(); }

base::Error FileSink::measure() {
  std::uint64_t use = 0;
  if (base::Error err = file_.DiskUse(&use)) return note(err);
  return chargeUse(use);
}

base::Error FileSink::chargeUse(std::uint64_t use) {
  // A smaller measurement gives nothing back: charged_ may include reserved blocks.
  if (use <= charged_) return base::Ok();
  if (base::Error err = budget_.Take(use - charged_)) return note(err);
  charged_ = use;
  return base::Ok();
}

}  // namespace extract
