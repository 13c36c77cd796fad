// A small process-wide registry of counters and fixed-bucket histograms, and
// the index's six metrics. Updates are lock-free (atomic compare-and-exchange
// on the bits of a double, or one atomic add) and never touch index locks.
// Registration takes the registry's mutex once per metric.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lirndb-index/src/index_result.h"

namespace lirndb_index {

// A floating-point total that only grows.
class Counter {
 public:
  Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void inc() { inc_by(1.0); }
  // Negative or NaN amounts are ignored: the total only grows.
  void inc_by(double amount);
  double get() const;

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_;
  std::string help_;
  std::atomic<uint64_t> bits_{0};  // bits of a double, 0 == +0.0
};

// Observations counted into buckets by upper bound (a value v lands in the
// first bucket whose bound is >= v, else in the final +Inf bucket), plus the
// total count and sum.
class Histogram {
 public:
  // `bounds` must be finite and strictly increasing (see
  // MetricsRegistry::histogram, which checks).
  Histogram(std::string name, std::string help, std::vector<double> bounds);

  void observe(double value);

  // Observes the elapsed seconds (monotonic clock) once: at stop() or when it
  // goes out of scope, whichever comes first.
  class Timer {
   public:
    explicit Timer(Histogram* h) : h_(h), start_(std::chrono::steady_clock::now()) {}
    Timer(Timer&& other) noexcept : h_(other.h_), start_(other.start_) { other.h_ = nullptr; }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    Timer& operator=(Timer&&) = delete;
    ~Timer() { stop(); }
    void stop();

   private:
    Histogram* h_;
    std::chrono::steady_clock::time_point start_;
  };
  Timer start_timer() { return Timer(this); }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<double>& bounds() const { return bounds_; }
  // Per-bucket (not cumulative) counts; bounds().size() + 1 entries, the last
  // one the +Inf bucket.
  std::vector<uint64_t> bucket_counts() const;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const;

 private:
  std::string name_;
  std::string help_;
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_bits_{0};
};

class MetricsRegistry {
 public:
  static MetricsRegistry& global();

  // Builds and registers a metric. Fails on a name already registered, an
  // empty name, or (histograms) bounds that are not finite and strictly
  // increasing.
  IndexResult<std::shared_ptr<Counter>> counter(const std::string& name, const std::string& help);
  IndexResult<std::shared_ptr<Histogram>> histogram(const std::string& name,
                                                    const std::string& help,
                                                    std::vector<double> bounds);

  // Null when no metric of that kind has the name.
  std::shared_ptr<Counter> find_counter(const std::string& name) const;
  std::shared_ptr<Histogram> find_histogram(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Counter>> counters_;
  std::map<std::string, std::shared_ptr<Histogram>> histograms_;
};

// The index's metrics, each built and registered in MetricsRegistry::global()
// on first use (once, also under concurrent first use) and kept for the life
// of the process.
Counter& hnsw_insert_total();               // "Total number of vector insertions"
Counter& hnsw_search_total();               // "Total number of searches performed"
Counter& hnsw_errors_total();               // "Total number of errors encountered"
Histogram& hnsw_insert_duration_seconds();  // "Insert latency in seconds"
Histogram& hnsw_search_duration_seconds();  // "Search latency in seconds"
Histogram& hnsw_search_results_returned();  // "Number of results returned per search"

}  // namespace lirndb_index
