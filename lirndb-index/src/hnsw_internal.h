// Helpers shared by the translation units of HnswIndex; not part of its API.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-index/src/metrics.h"

namespace lirndb_index {

// Total order on f32 distances: numbers ascending, NaN after every number.
inline bool total_less(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Index metrics (insert/search counts, errors, latencies, result counts).
inline void count_index_error() {
  hnsw_errors_total().inc();
}
inline void observe_results(size_t n) {
  hnsw_search_results_returned().observe(static_cast<double>(n));
}

// Counts an insert and observes its latency when it goes out of scope.
class InsertTimer {
 public:
  InsertTimer() : timer_(hnsw_insert_duration_seconds().start_timer()) {
    hnsw_insert_total().inc();
  }

 private:
  Histogram::Timer timer_;
};

// Counts a search and observes its latency when it goes out of scope.
class SearchTimer {
 public:
  SearchTimer() : timer_(hnsw_search_duration_seconds().start_timer()) {
    hnsw_search_total().inc();
  }

 private:
  Histogram::Timer timer_;
};

// The optimisation scheduler an index is built with.
std::shared_ptr<RngOptimizationScheduler> make_scheduler(const HnswConfig& config);

}  // namespace lirndb_index
