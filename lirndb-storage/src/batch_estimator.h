// BatchEstimator: how many commits one fsync should cover.
//
// It keeps two moving averages, the arrival rate of commits (commits per
// 1000 s, from the wall-clock gaps between arrivals) and the time one flush
// and fsync of the log takes (µs), and answers the square-root rule
//   N = floor(sqrt(2 * R * L)), R in commits per second, L in seconds,
// clamped to [min, max]: the batch size at which the fsyncs saved by waiting
// for company balance the wait. Both users of the rule keep their statistics
// here: the adaptive sync policy (sync once every N commits) and group commit
// (a batch of N commits leads a flush).
//
// Averages. A new sample x enters as v <- ((1000 - a) * v + x * a) / 1000 in
// unsigned integer arithmetic, a = the weight in thousandths. A rate sample
// is 1e9 / gap (commits per 1000 s, truncating); a gap of idle_gap_us or more
// (or a first arrival, or a clock that did not move forward) is no sample.
//
// Thread-safety: every member may be called from any number of threads at
// once. Each average is one atomic updated by a separate load and store, so
// concurrent updates may lose one; that only shifts N. The settings do not
// change after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace lirndb_storage {

// The system wall clock in µs since the Unix epoch (0 before the epoch);
// arrival gaps are measured with it, not with the cached clock.
uint64_t wall_clock_us();

// double -> u64 for the square-root rule: negative and NaN give 0, values
// beyond the range the maximum.
uint64_t to_u64_saturating(double x);

struct BatchEstimatorSettings {
  uint64_t weight_milli = 100;  // weight of a new sample, in thousandths (above 1000: 1000)
  uint64_t min = 1;             // bounds of N; when min > max, N is max
  uint64_t max = 1000;
  // N before the clamp while the rate or the latency is 0 (nothing measured).
  uint64_t unmeasured = 0;
  // Gaps between arrivals this long or longer are not rate samples.
  uint64_t idle_gap_us = std::numeric_limits<uint64_t>::max();
  uint64_t initial_rate = 100000;  // commits per 1000 s
  uint64_t initial_latency_us = 5000;
};

class BatchEstimator {
 public:
  explicit BatchEstimator(const BatchEstimatorSettings& settings);
  BatchEstimator(const BatchEstimator&) = delete;
  BatchEstimator& operator=(const BatchEstimator&) = delete;

  // The square-root rule on given statistics (rate in commits per 1000 s,
  // latency in µs): floor(sqrt(2 * rate/1000 * latency/1e6)), or
  // `unmeasured` when either is 0, then clamped to [min, max].
  static uint64_t square_root_rule(uint64_t rate, uint64_t latency_us, uint64_t min, uint64_t max,
                                   uint64_t unmeasured);

  // A commit arrives now (wall clock): updates the rate from the gap since
  // the previous arrival.
  void note_arrival();
  // One flush and fsync took `elapsed_us`.
  void note_flush(uint64_t elapsed_us);

  // N from the current averages.
  uint64_t target() const;

  uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }
  uint64_t latency_us() const { return latency_us_.load(std::memory_order_relaxed); }

 private:
  // Tests set the averages and the time of the last arrival
  // (tests/storage/support/group_commit_peer.h).
  friend class BatchEstimatorPeer;
  void set(uint64_t rate, uint64_t latency_us);
  void set_last_arrival_us(uint64_t us) { last_arrival_us_.store(us); }

  uint64_t blend(uint64_t average, uint64_t sample) const;

  const BatchEstimatorSettings settings_;
  std::atomic<uint64_t> rate_;
  std::atomic<uint64_t> latency_us_;
  std::atomic<uint64_t> last_arrival_us_{0};
};

}  // namespace lirndb_storage
