/*
 * Turns commit arrivals and flush times into a batch size. note_arrival and note_flush each fold a
 * sample into an atomic average, and target applies the square-root rule to both. The averages
 * start from the settings, so target can answer before the first sample.
 */
#include "lirndb-storage/src/batch_estimator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace lirndb_storage {

uint64_t wall_clock_us() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

uint64_t to_u64_saturating(double x) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(x > 0)) return 0;
  // The bound is 2^64; casting a double that large to uint64_t is undefined.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

namespace {

BatchEstimatorSettings with_weight_capped(BatchEstimatorSettings s) {
  // blend subtracts the weight from 1000 unsigned, so a larger one would wrap.
  s.weight_milli = std::min<uint64_t>(s.weight_milli, 1000);
  return s;
}

}  // namespace

BatchEstimator::BatchEstimator(const BatchEstimatorSettings& settings)
    : settings_(with_weight_capped(settings)),
      rate_(settings.initial_rate),
      latency_us_(settings.initial_latency_us) {}

uint64_t BatchEstimator::square_root_rule(uint64_t rate, uint64_t latency_us, uint64_t min,
                                          uint64_t max, uint64_t unmeasured) {
  uint64_t n = unmeasured;
  if (rate != 0 && latency_us != 0) {
    const double r = static_cast<double>(rate) / 1000.0;           // commits per second
    const double l = static_cast<double>(latency_us) / 1000000.0;  // seconds
    // Rate 1000000 and latency 20000 give sqrt(2 * 1000 * 0.02) = 6.3, so 6.
    n = to_u64_saturating(std::sqrt(2.0 * r * l));
  }
  return std::min(max, std::max(n, min));
}

uint64_t BatchEstimator::target() const {
  return square_root_rule(rate(), latency_us(), settings_.min, settings_.max, settings_.unmeasured);
}

uint64_t BatchEstimator::blend(uint64_t average, uint64_t sample) const {
  // Neither product overflows for the values that occur: a rate sample is
  // at most 1e9 (a 1 µs gap), a latency far below 1e15 µs.
  const uint64_t a = settings_.weight_milli;
  // Truncation drops small rises: at weight 100, average 5000 and sample 5009 stay at 5000.
  return ((1000 - a) * average + sample * a) / 1000;
}

void BatchEstimator::note_arrival() {
  const uint64_t now = wall_clock_us();
  // Stored even when the gap is rejected below, so the next gap is measured from this arrival.
  const uint64_t prev = last_arrival_us_.exchange(now, std::memory_order_relaxed);
  // Requiring now > prev also keeps the division below from a zero or wrapped gap.
  if (prev == 0 || now <= prev || now - prev >= settings_.idle_gap_us) return;
  const uint64_t sample = 1000000000ull / (now - prev);
  rate_.store(blend(rate_.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
}

void BatchEstimator::note_flush(uint64_t elapsed_us) {
  latency_us_.store(blend(latency_us_.load(std::memory_order_relaxed), elapsed_us),
                    std::memory_order_relaxed);
}

void BatchEstimator::set(uint64_t rate, uint64_t latency_us) {
  rate_.store(rate);
  latency_us_.store(latency_us);
}

}  // namespace lirndb_storage
