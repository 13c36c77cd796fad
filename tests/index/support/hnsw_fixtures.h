// Shared test helpers of the vector index: seeded data sets, recall against
// the exact search, and graph invariant checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/support/gaussian_mixture.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index::testing {

inline std::vector<float> row(const std::vector<float>& data, size_t dim, size_t i) {
  return std::vector<float>(data.begin() + static_cast<ptrdiff_t>(i * dim),
                            data.begin() + static_cast<ptrdiff_t>((i + 1) * dim));
}

// Euclidean index configuration with M 16, M0 32 and ef_construction 100.
inline HnswConfig euclidean_m16() {
  HnswConfig config;
  config.metric = DistanceMetric::Euclidean;
  config.max_connections = 16;
  config.max_connections_layer0 = 32;
  config.ef_construction = 100;
  return config;
}

// Inserts rows 0..n-1 under ids 0..n-1; fails the test on the first error.
void insert_all(HnswIndex& index, const std::vector<float>& data, size_t dim);

// Mean recall@k of search() against search_exact_f64 over the queries.
double recall_at_k(const HnswIndex& index, const std::vector<float>& queries, size_t dim, size_t k);

// Empty when the graph is sound; otherwise a description of the first faults:
// every current (not superseded) node reachable from the entry point over
// all layers, no node its own
// neighbour, no id twice in one list, list sizes within their bounds.
std::string graph_faults(const HnswIndex& index);

// Empty when every layer is sound on its own; otherwise, per faulty layer,
// how many of its nodes a walk of that layer alone from the entry point
// misses, how many lack a parent beyond the one node that opened the layer,
// and how many have a parent whose list on the layer does not hold them.
std::string layer_faults(const HnswIndex& index);

}  // namespace lirndb_index::testing
