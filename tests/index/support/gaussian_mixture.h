// Seeded Gaussian-mixture data for the index tests and benchmarks: n vectors
// of dim floats (row-major) drawn from `clusters` Gaussians whose centres are
// uniform in [-1, 1]^dim, each with spread sigma per coordinate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace lirndb_index::testing {

inline std::vector<float> gaussian_mixture(size_t n, size_t dim, size_t clusters, uint64_t seed,
                                           float sigma = 0.15f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, sigma);
  std::vector<float> centres(clusters * dim);
  for (float& c : centres) c = centre(rng);
  std::uniform_int_distribution<size_t> pick(0, clusters - 1);
  std::vector<float> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = pick(rng);
    for (size_t j = 0; j < dim; ++j) data[i * dim + j] = centres[c * dim + j] + noise(rng);
  }
  return data;
}

}  // namespace lirndb_index::testing
