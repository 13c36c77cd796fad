/*
 * Keeps running totals and bucketed observations in atomics, and files them by name in a registry
 * guarded by one mutex. The accessors at the end create their metric on first call through the
 * Make helpers, which register it globally; later calls skip the registry and its lock. Updates go
 * straight to the metric's atomics with relaxed ordering, so they order no other memory, and a
 * reader running alongside writers may see one field updated before another.
 */
#include "lirndb-index/src/metrics.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

namespace lirndb_index {

namespace {

// Adds `amount` to the double held in `bits` with a compare-and-exchange loop.
void AtomicAddDouble(std::atomic<uint64_t>& bits, double amount) {
  // A failed exchange reloads `old` with the current bits, so each retry adds to the fresh total:
  // if 2.0 became 3.0 meanwhile, adding 1.0 stores 4.0.
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old,
                                     std::bit_cast<uint64_t>(std::bit_cast<double>(old) + amount),
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

void Counter::inc_by(double amount) {
  // The negated test also catches NaN, which a plain `amount < 0.0` would let through and which
  // would turn the total into NaN for good.
  if (!(amount >= 0.0)) return;
  AtomicAddDouble(bits_, amount);
}

double Counter::get() const {
  return std::bit_cast<double>(bits_.load(std::memory_order_relaxed));
}

// `bounds_` is declared before `buckets_` and so is filled first; the array size must come from
// the member, as the parameter has been moved from.
Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // With bounds {1, 5, 10}, 5 lands in bucket 1, 7 in bucket 2 and 11 in bucket 3, the +Inf one.
  // NaN fails each `<=` and ends there too.
  size_t i = 0;
  while (i < bounds_.size() && !(value <= bounds_[i])) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  AtomicAddDouble(sum_bits_, value);
}

void Histogram::Timer::stop() {
  // Null after an earlier stop() or a move, so the destructor cannot record the same span twice.
  if (h_ == nullptr) return;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  h_->observe(elapsed.count());
  h_ = nullptr;
}

std::vector<uint64_t> Histogram::bucket_counts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  // Each bucket is loaded on its own, so under concurrent observes the counts may not add up to
  // count().
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

double Histogram::sum() const {
  return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
}

MetricsRegistry& MetricsRegistry::global() {
  static MetricsRegistry* registry =
      new MetricsRegistry();  // never destroyed: metrics outlive statics
  return *registry;
}

IndexResult<std::shared_ptr<Counter>> MetricsRegistry::counter(const std::string& name,
                                                               const std::string& help) {
  if (name.empty()) return IndexError{"Metric name must not be empty"};
  std::lock_guard<std::mutex> lock(mu_);
  // Counters and histograms share one namespace. The check and the insertion stay under the same
  // lock, so two threads cannot both register a name.
  if (counters_.count(name) != 0 || histograms_.count(name) != 0) {
    return IndexError{fmt::format("Metric already registered: {}", name)};
  }
  auto c = std::make_shared<Counter>(name, help);
  counters_.emplace(name, c);
  return c;
}

IndexResult<std::shared_ptr<Histogram>> MetricsRegistry::histogram(const std::string& name,
                                                                   const std::string& help,
                                                                   std::vector<double> bounds) {
  if (name.empty()) return IndexError{"Metric name must not be empty"};
  // Equal neighbours such as {1, 1} are rejected too; an empty list passes and leaves just the
  // +Inf bucket.
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) {
      return IndexError{
          fmt::format("Histogram {}: bucket bounds must be finite and increasing", name)};
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (counters_.count(name) != 0 || histograms_.count(name) != 0) {
    return IndexError{fmt::format("Metric already registered: {}", name)};
  }
  auto h = std::make_shared<Histogram>(name, help, std::move(bounds));
  histograms_.emplace(name, h);
  return h;
}

std::shared_ptr<Counter> MetricsRegistry::find_counter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counters_.find(name);
  // The returned pointer shares ownership, so it stays usable after the lock is released.
  return it == counters_.end() ? nullptr : it->second;
}

std::shared_ptr<Histogram> MetricsRegistry::find_histogram(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = histograms_.find(name);
  return it == histograms_.end() ? nullptr : it->second;
}

namespace {

// Registered in the global registry; if registration ever failed (another
// copy of these names), the metric still works, unregistered.
std::shared_ptr<Counter> MakeCounter(const char* name, const char* help) {
  auto r = MetricsRegistry::global().counter(name, help);
  return r.ok() ? std::move(r).value() : std::make_shared<Counter>(name, help);
}

std::shared_ptr<Histogram> MakeHistogram(const char* name, const char* help,
                                         std::vector<double> bounds) {
  // `bounds` is copied here because the fallback below still needs it when registration fails.
  auto r = MetricsRegistry::global().histogram(name, help, bounds);
  return r.ok() ? std::move(r).value() : std::make_shared<Histogram>(name, help, std::move(bounds));
}

}  // namespace

Counter& hnsw_insert_total() {
  // The registry, which is never destroyed, holds a second reference to a registered metric, so
  // the metric survives this static's destruction at exit.
  static const std::shared_ptr<Counter> m =
      MakeCounter("hnsw_insert_total", "Total number of vector insertions");
  return *m;
}

Counter& hnsw_search_total() {
  static const std::shared_ptr<Counter> m =
      MakeCounter("hnsw_search_total", "Total number of searches performed");
  return *m;
}

Counter& hnsw_errors_total() {
  static const std::shared_ptr<Counter> m =
      MakeCounter("hnsw_errors_total", "Total number of errors encountered");
  return *m;
}

// An insert of 0.02 s falls in the 0.05 bucket.
Histogram& hnsw_insert_duration_seconds() {
  static const std::shared_ptr<Histogram> m =
      MakeHistogram("hnsw_insert_duration_seconds", "Insert latency in seconds",
                    {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
  return *m;
}

Histogram& hnsw_search_duration_seconds() {
  static const std::shared_ptr<Histogram> m =
      MakeHistogram("hnsw_search_duration_seconds", "Search latency in seconds",
                    {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1});
  return *m;
}

// A search returning nothing counts in the first bucket, together with those returning 1.
Histogram& hnsw_search_results_returned() {
  static const std::shared_ptr<Histogram> m =
      MakeHistogram("hnsw_search_results_returned", "Number of results returned per search",
                    {1, 5, 10, 50, 100, 500, 1000});
  return *m;
}

}  // namespace lirndb_index
