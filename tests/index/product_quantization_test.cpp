#include "lirndb-index/src/product_quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace lirndb_index {
namespace {

std::vector<std::vector<float>> RandomVectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

TEST(ProductQuantization, TrainingErrors) {
  const auto v100 = RandomVectors(300, 100, 1);
  struct Case {
    const std::vector<std::vector<float>>* vectors;
    uint64_t m, bits;
    const char* message;
  } cases[] = {
      {&v100, 8, 4, "Dimension 100 not divisible by segments 8"},
      {&v100, 0, 4, "Number of segments must be at least 1"},     // no division by zero
      {&v100, 4, 64, "Bits per code must be at most 8, got 64"},  // no undefined shift
      {&v100, 4, 9, "Bits per code must be at most 8, got 9"},    // codes would alias
  };
  for (const Case& c : cases) {
    auto r = ProductQuantizationCodebook::train(*c.vectors, c.m, c.bits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  auto none = ProductQuantizationCodebook::train(std::vector<std::vector<float>>{}, 8, 8);
  EXPECT_EQ(none.error(), "No training vectors provided");
  auto few = ProductQuantizationCodebook::train(RandomVectors(200, 16, 2), 4, 8);
  EXPECT_EQ(few.error(), "Not enough data points (200) for 256 clusters");
  auto ragged_in = RandomVectors(300, 16, 3);
  ragged_in[5].resize(12);
  auto ragged = ProductQuantizationCodebook::train(ragged_in, 4, 2);
  EXPECT_EQ(ragged.error(), "Training vector 5 has dimension 12, expected 16");
}

TEST(ProductQuantization, IdenticalPointsStopWithInitialCentroids) {
  const std::vector<std::vector<float>> same(20, std::vector<float>{1, 2, 3, 4});
  auto r = ProductQuantizationCodebook::train(same, 2, 2);
  ASSERT_TRUE(r.ok()) << r.error();
  for (uint64_t s = 0; s < 2; ++s) {
    for (uint64_t c = 0; c < 4; ++c) {
      const auto cen = r->centroid(s, c);
      EXPECT_EQ(cen[0], same[0][2 * s]);
      EXPECT_EQ(cen[1], same[0][2 * s + 1]);
    }
  }
  EXPECT_EQ(r->quantize(same[0]), (std::vector<uint8_t>{0, 0}));
}

TEST(ProductQuantization, KMeansOnSeparatedClustersAndQueryTable) {
  // Two well separated 2-D blobs per segment; k = 2 must find their means.
  std::vector<std::vector<float>> pts;
  for (int i = 0; i < 40; ++i) {
    const float off = i < 20 ? 0.0f : 10.0f;  // points 0 and 20 seed the two centroids
    const float j = 0.01f * float(i % 5);
    pts.push_back({off + j, off - j, -off + j, -off});
  }
  auto r = ProductQuantizationCodebook::train(pts, 2, 1);
  ASSERT_TRUE(r.ok()) << r.error();
  const ProductQuantizationCodebook& book = *r;
  EXPECT_EQ(book.num_segments(), 2u);
  EXPECT_EQ(book.segment_width(), 2u);
  EXPECT_EQ(book.num_centroids(), 2u);
  // Each point's code names the centroid of its own blob.
  for (const auto& p : pts) {
    const auto code = book.quantize(p);
    ASSERT_EQ(code.size(), 2u);
    for (uint64_t s = 0; s < 2; ++s) {
      const auto c = book.centroid(s, code[s]);
      EXPECT_LT(std::fabs(c[0] - p[2 * s]), 0.1f);
    }
  }
  // The query table holds squared distances to every centroid, segment-major.
  const std::vector<float> q = {1, 2, 3, 4};
  const auto table = book.build_query_table(q);
  ASSERT_EQ(table.size(), 4u);
  for (uint64_t s = 0; s < 2; ++s) {
    for (uint64_t c = 0; c < 2; ++c) {
      const auto cen = book.centroid(s, c);
      const float d0 = q[2 * s] - cen[0], d1 = q[2 * s + 1] - cen[1];
      EXPECT_EQ(table[s * 2 + c], d0 * d0 + d1 * d1);
    }
  }
  EXPECT_TRUE(book.centroid(2, 0).empty());
  EXPECT_TRUE(book.centroid(0, 2).empty());
  EXPECT_TRUE(book.quantize(std::vector<float>(3, 0.0f)).empty());
  EXPECT_TRUE(book.build_query_table(std::vector<float>(5, 0.0f)).empty());
}

TEST(ProductQuantization, IndexDistanceRanksLikeTheExactDistance) {
  const auto train = RandomVectors(512, 16, 9);
  auto r = ProductQuantizationCodebook::train(train, 4, 4);
  ASSERT_TRUE(r.ok()) << r.error();
  const ProductQuantizationCodebook* book = &r.value();
  const QuantizedVector q = QuantizedVector::from_f32(train[0], Precision::F32);
  const QuantizedVector near = QuantizedVector::from_f32(train[0], Precision::F32);
  // The opposite vector (inside the training range): farther under every
  // metric, and with the larger PQ estimate d2, which -sqrt(d2) would rank
  // closer.
  std::vector<float> far_v(16);
  for (size_t i = 0; i < 16; ++i) far_v[i] = -train[0][i];
  const QuantizedVector far = QuantizedVector::from_f32(far_v, Precision::F32);

  for (DistanceMetric m :
       {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
    EXPECT_LT(index_distance_pq(m, book, q, near), index_distance_pq(m, book, q, far));
  }
  // DotProduct is always the exact distance.
  EXPECT_EQ(index_distance_pq(DistanceMetric::DotProduct, book, q, far),
            index_distance(DistanceMetric::DotProduct, q, far));
  // Euclidean is the square root of the summed table entries of b's code.
  const auto table = book->build_query_table(q.f32());
  const auto code = book->quantize(far.f32());
  float d2 = 0.0f;
  for (size_t i = 0; i < code.size(); ++i) d2 += table[i * 16 + code[i]];
  EXPECT_EQ(index_distance_pq(DistanceMetric::Euclidean, book, q, far), std::sqrt(d2));
  // Cosine with a zero query is 1.
  const QuantizedVector zero =
      QuantizedVector::from_f32(std::vector<float>(16, 0.0f), Precision::F32);
  EXPECT_EQ(index_distance_pq(DistanceMetric::Cosine, book, zero, far), 1.0f);
  // Fallbacks: no codebook, 16-bit operands, wrong length.
  const QuantizedVector half = QuantizedVector::from_f32(far_v, Precision::F16);
  const QuantizedVector shorter =
      QuantizedVector::from_f32(std::vector<float>(8, 1.0f), Precision::F32);
  for (DistanceMetric m : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    EXPECT_EQ(index_distance_pq(m, nullptr, q, far), index_distance(m, q, far));
    EXPECT_EQ(index_distance_pq(m, book, q, half), index_distance(m, q, half));
    EXPECT_EQ(index_distance_pq(m, book, q, shorter), index_distance(m, q, shorter));
  }
}

// The raw-pointer distance (what the index's layer searches call) and the
// table-free squared estimate give the quantized form's values bit for bit.
TEST(ProductQuantization, RawFormEqualsTheTableForm) {
  const auto train = RandomVectors(600, 16, 4);
  auto r = ProductQuantizationCodebook::train(train, 4, 5);
  ASSERT_TRUE(r.ok()) << r.error();
  const ProductQuantizationCodebook& book = r.value();
  const auto probes = RandomVectors(40, 16, 5);
  for (size_t i = 0; i + 1 < probes.size(); ++i) {
    const auto& a = probes[i];
    const auto& b = probes[i + 1];
    const auto table = book.build_query_table(a);
    const auto code = book.quantize(b);
    float d2 = 0.0f;
    for (size_t s = 0; s < code.size(); ++s) d2 += table[s * 32 + code[s]];
    EXPECT_EQ(book.asymmetric_squared(a.data(), b.data()), d2);
    const QuantizedVector qa = QuantizedVector::from_f32(a, Precision::F32);
    const QuantizedVector qb = QuantizedVector::from_f32(b, Precision::F32);
    for (DistanceMetric m :
         {DistanceMetric::Euclidean, DistanceMetric::Cosine, DistanceMetric::DotProduct}) {
      EXPECT_EQ(index_distance_pq_f32(m, &book, a.data(), b.data(), 16),
                index_distance_pq(m, &book, qa, qb));
      EXPECT_EQ(index_distance_pq_f32(m, nullptr, a.data(), b.data(), 16),
                index_distance(m, qa, qb));
    }
  }
  // A length other than the codebook's falls back to the exact distance.
  const std::vector<float> a(8, 0.5f), b(8, -0.25f);
  EXPECT_EQ(index_distance_pq_f32(DistanceMetric::Euclidean, &book, a.data(), b.data(), 8),
            index_distance_f32(DistanceMetric::Euclidean, a.data(), b.data(), 8));
}

}  // namespace
}  // namespace lirndb_index
