/*
 * Decides whether lines about senders that are not admitted may be written, and tallies the
 * refused ones by reason until a summary reports them. Callers ask may_write() first, then follow
 * with either spent() or left_out(); summary() turns the tally into one line and clears it.
 */
#include "relay/log_budget.hpp"

#include "platform/logger.hpp"

SharedByteBudget& process_log_budget() {
  static SharedByteBudget budget(kProcessLogBudget);
  return budget;
}

bool LogBudget::may_write(int64_t now) {
  // The service's own budget first: a flooded service stops here, away from the shared one.
  if (!service_.has_room(now)) {
    over_service_ = true;
    return false;
  }
  if (!process_->has_room(now)) {
    over_process_ = true;
    return false;
  }
  return true;
}

void LogBudget::spent(int64_t now, uint64_t bytes) {
  service_.spend(now, bytes);
  process_->spend(now, bytes);
}

void LogBudget::left_out(SuppressReason why, uint64_t lines) {
  pending_[static_cast<size_t>(why)] += lines;
}

std::optional<std::string> LogBudget::summary(int64_t now, std::string_view ip, int64_t port) {
  uint64_t total = 0;
  for (uint64_t n : pending_) total += n;
  if (total == 0) return std::nullopt;
  if (last_summary_ && now - *last_summary_ < interval_ns_) return std::nullopt;
  // Returning here leaves the tally as it is, so a later call still reports these lines.
  if (!process_->has_room(now)) return std::nullopt;

  const char* over = over_service_ && over_process_ ? "(service and process)"
                     : over_process_                ? "(process)"
                                                    : "(service)";
  std::string counts;
  for (size_t r = 0; r < kSuppressReasons; ++r) {
    if (r > 0) counts += ", ";
    counts += kSuppressReasonLabels[r];
    counts += ' ';
    counts += std::to_string(pending_[r]);
  }
  std::string line = log_body("log budget spent", over, "at", std::string(ip) + ":" + std::to_string(port), "left out", total,
                              "lines of senders not admitted:", counts);
  // Only the process's budget pays: the service's own may be the one that ran out.
  process_->spend(now, log_line_cost(line));
  last_summary_ = now;
  pending_ = {};
  over_service_ = over_process_ = false;
  return line;
}

std::optional<int64_t> LogBudget::summary_due_at() const {
  for (uint64_t n : pending_) {
    // Agrees with the interval test in summary(): after one at 5 s with a 10 s interval, the next
    // passes at exactly 15 s.
    if (n != 0) return last_summary_ ? *last_summary_ + interval_ns_ : INT64_MIN;
  }
  return std::nullopt;
}
