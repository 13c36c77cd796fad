// Graph-path recall of collection searches: 20,000 vectors of dimension 64
// (above the exhaustive-scan size), recall@10 against brute force per metric.
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collection_fixture.h"

namespace lirndb_test {
namespace {

class CollectionRecall : public FfiDb {};

TEST_F(CollectionRecall, RecallAt10IsAtLeast95PercentPerMetric) {
  const size_t n = 20000, d = 64, queries = 50, k = 10;
  // One generator with a fixed seed feeds the data and then the queries of each metric in turn, so
  // changing the order or number of draws changes every later query.
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  std::vector<float> data(n * d);
  for (float& x : data) x = g(rng);
  std::vector<std::string> ids;
  std::vector<const char*> id_ptrs;
  for (size_t i = 0; i < n; ++i) ids.push_back(std::to_string(i).insert(0, 1, 'v'));
  // The pointers are taken only once ids is complete: growth of the vector moves its strings, and
  // a short string's characters may move with it.
  for (const auto& s : ids) id_ptrs.push_back(s.c_str());
  const char* names[] = {"cos", "l2", "dot"};
  // The metric number also indexes names and selects the score formula below, so the three must
  // stay in step.
  for (uint8_t metric = 0; metric < 3; ++metric) {
    SCOPED_TRACE(names[metric]);
    ASSERT_EQ(lirndb_collection_create(db_, "ns", names[metric], d, metric), 0);
    ASSERT_EQ(lirndb_collection_insert_batch(db_, "ns", names[metric], id_ptrs.data(), data.data(),
                                             d, nullptr, n),
              static_cast<int32_t>(n));
    size_t found = 0;
    for (size_t qi = 0; qi < queries; ++qi) {
      std::vector<float> q(d);
      for (float& x : q) x = g(rng);
      std::vector<std::pair<double, size_t>> all;
      for (size_t i = 0; i < n; ++i) {
        double dot = 0, vv = 0, qq = 0, l2 = 0;
        for (size_t j = 0; j < d; ++j) {
          const double a = q[j], b = data[i * d + j];
          dot += a * b;
          vv += b * b;
          qq += a * a;
          l2 += (a - b) * (a - b);
        }
        // Higher is better for every metric, hence the negated squared distance: 1 and 4 become -1
        // and -4, nearest first. Skipping the square root leaves the order unchanged.
        const double score = metric == 1 ? -l2 : metric == 2 ? dot : dot / std::sqrt(vv * qq);
        all.push_back({score, i});
      }
      std::partial_sort(all.begin(), all.begin() + k, all.end(),
                        [](auto& a, auto& b) { return a.first > b.first; });
      std::set<std::string> want;
      for (size_t i = 0; i < k; ++i) want.insert(ids[all[i].second]);
      auto hits = search(db_, "ns", names[metric], q, k);
      ASSERT_TRUE(hits);
      // Hits count by id whatever their rank, and a result shorter than k simply scores fewer.
      for (const Hit& h : *hits) found += want.count(h.id);
    }
    // Recall is pooled over the metric's 50 queries: at least 475 of 500 expected neighbours, so
    // one weak query can be offset by others.
    EXPECT_GE(double(found) / double(queries * k), 0.95);
  }
}

}  // namespace
}  // namespace lirndb_test
