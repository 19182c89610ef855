#include "relay/answer_budget.hpp"

#include <sys/random.h>

#include <utility>

namespace {

// Full from the start, whatever the clock reads.
constexpr int64_t kFull = INT64_MIN / 2;

uint64_t random_key() {
  uint64_t key = 0;
  // Without the system's randomness the key is only less secret: a fixed one still bounds memory
  // and answers.
  if (::getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
    key = reinterpret_cast<uintptr_t>(&key) * 0x9E3779B97F4A7C15ull;
  }
  return key;
}

}  // namespace

AnswerBudget::Rule::Rule(AnswerRate r)
    : interval_ns(1'000'000'000ll / static_cast<int64_t>(r.per_second)),
      tolerance_ns(static_cast<int64_t>(r.burst - 1) * interval_ns) {}

AnswerBudget::AnswerBudget(AnswerRate source, AnswerRate service)
    : AnswerBudget(source, service, random_key()) {}

AnswerBudget::AnswerBudget(AnswerRate source, AnswerRate service, uint64_t hash_key)
    : source_(source), service_(service), key_(hash_key | 1), service_tat_(kFull) {}

AnswerBudget::~AnswerBudget() = default;
AnswerBudget::AnswerBudget(AnswerBudget&&) noexcept = default;
AnswerBudget& AnswerBudget::operator=(AnswerBudget&&) noexcept = default;

size_t AnswerBudget::bucket_of(uint32_t ip_be) const {
  // Multiplicative hashing with a secret odd key; the high bits are the best mixed.
  uint64_t h = (static_cast<uint64_t>(ip_be) ^ (key_ >> 32)) * key_;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h >> 40) % kSourceBuckets;
}

WithheldBy AnswerBudget::take(uint32_t ip_be, int64_t now) {
  if (!buckets_) {
    buckets_ = std::make_unique<int64_t[]>(kSourceBuckets);
    for (size_t i = 0; i < kSourceBuckets; ++i) buckets_[i] = kFull;
  }
  int64_t& tat = buckets_[bucket_of(ip_be)];
  if (!source_.has_room(tat, now)) return WithheldBy::kSource;
  if (!service_.has_room(service_tat_, now)) return WithheldBy::kService;
  tat = source_.after_one(tat, now);
  service_tat_ = service_.after_one(service_tat_, now);
  return WithheldBy::kNone;
}
