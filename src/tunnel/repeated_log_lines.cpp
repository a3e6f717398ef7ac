/*
 * Limits repeated log lines by kind: admit asks the kind's limiter whether to write, wrote stores
 * the written line as the example, and takeEnded collects the counts still pending.
 */
#include "tunnel/repeated_log_lines.h"

namespace tessaro {

RepeatedLogLines::Kind& RepeatedLogLines::kindLocked(std::string_view kind) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), std::make_unique<Kind>(burst_, window_)).first;
  // The reference outlives the lookup because entries are never erased; callers hold mu_ for as
  // long as they use it.
  return *it->second;
}

bool RepeatedLogLines::admit(std::string_view kind, MonoTime now, std::optional<Summary>& ended) {
  std::lock_guard lock(mu_);
  Kind& k = kindLocked(kind);
  const auto decision = k.limiter.admit(now);
  // Copies the example now, because the next wrote replaces it with a line of the new burst.
  if (decision.suppressedBefore > 0) ended = Summary{k.level, k.category, decision.suppressedBefore, k.example};
  return decision.write;
}

void RepeatedLogLines::wrote(std::string_view kind, int level, std::string_view category, const std::string& text) {
  std::lock_guard lock(mu_);
  Kind& k = kindLocked(kind);
  k.level = level;
  k.category = std::string(category);
  k.example = text;
}

std::vector<RepeatedLogLines::Summary> RepeatedLogLines::takeEnded(MonoTime now, bool all) {
  std::vector<Summary> out;
  std::lock_guard lock(mu_);
  for (auto& [name, k] : kinds_) {
    const int64_t n = all ? k->limiter.flush() : k->limiter.flushIfEnded(now);
    if (n > 0) out.push_back(Summary{k->level, k->category, n, k->example});
  }
  return out;
}

}  // namespace tessaro
