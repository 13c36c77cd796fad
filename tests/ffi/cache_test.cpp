// The semantic cache: record layout and keys, values returned exactly,
// similarity against a brute-force ranking, expiry, dimensions, stats,
// clear and delete, and cache names nested in others.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "lirndb-core/hash.h"
#include "lirndb-storage/src/ffi/cache.h"

namespace lirndb_test {
namespace {

namespace ffi = lirndb_storage::ffi;

// Tests the cache through its C calls and, where the time matters, through the C++ layer with a
// chosen second. Entries live under a key made of the cache name and sixteen hex digits of the
// key's hash, which entry_key rebuilds so that tests can read or plant raw records. The fixture's
// helpers turn returned buffers into C++ values and release them. Expected answers come from
// pinned record texts or from a plain ranking computed beside the cache.
std::string entry_key(std::string_view cache, std::string_view key) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(lirndb_core::xxh3_64_early(key)));
  std::string k = "_cache/";
  k.append(cache).append("/").append(hex);
  return k;
}

// Each helper that receives a text from the library copies it before releasing it, so tests hold
// no library memory.
class CacheTest : public FfiDb {
 protected:
  lirndb_storage::Database& database() { return *db_->db; }

  int put(const char* cache, const char* key, const char* value, std::vector<float> emb,
          uint64_t ttl = 0) {
    // The call refuses a null embedding even with length 0, and data() of an empty vector may be
    // null.
    static const float kNone = 0;  // a non-null pointer for dim 0
    return lirndb_cache_put(db_, cache, key, value, emb.empty() ? &kNone : emb.data(), emb.size(),
                            ttl);
  }
  std::optional<std::string> get(const char* cache, std::vector<float> q, float threshold) {
    // A sentinel: a miss must leave the length unwritten, which the null branch checks.
    size_t len = 12345;
    char* t = lirndb_cache_get(db_, cache, q.data(), q.size(), &len, threshold);
    if (t == nullptr) {
      EXPECT_EQ(len, 12345u);
      return std::nullopt;
    }
    std::string s(t, len);
    lirndb_free_string(t);
    return s;
  }
  // The C++ layer at a chosen second.
  std::optional<std::string> get_at(const char* cache, std::vector<float> q, float threshold,
                                    uint64_t now) {
    auto r = ffi::cache_get(database(), cache, q, threshold, now);
    EXPECT_TRUE(r.ok());
    // A failed lookup is reported by the expectation above and then looks like a miss, so the test
    // goes on without reading a missing value.
    return r.ok() ? *r : std::nullopt;
  }
  nlohmann::json stats(const char* cache) {
    size_t len = 0;
    char* t = lirndb_cache_stats(db_, cache, &len);
    EXPECT_NE(t, nullptr);
    // EXPECT does not stop the function, so this return keeps the null text from being parsed.
    if (t == nullptr) return {};
    auto j = nlohmann::json::parse(std::string(t, len));
    lirndb_free_string(t);
    return j;
  }
};

TEST_F(CacheTest, EntryKeyAndRecordLayout) {
  ASSERT_EQ(put("x", "abc", "v", {1.0f, 0.5f, -0.0f}), 0);
  EXPECT_EQ(stored("_cache/x/d39eeb71bb5342e8"),
            R"({"key":"abc","value":"v","embedding":[1,0.5,-0],"expires_at":0})");
  ASSERT_EQ(put("x", "", "w", {}), 0);
  EXPECT_EQ(stored("_cache/x/0000000000000000"),
            R"({"key":"","value":"w","embedding":[],"expires_at":0})");
  // Floats of every kind read back as the identical float.
  const float inf = std::numeric_limits<float>::infinity();
  // Numbers are stored in a short decimal form that still reads back as the same float. 123456789
  // is not a float; the nearest one is 123456792, and 123456790 is enough to name it.
  ASSERT_EQ(put("x", "f", "all", {1e20f, 123456789.0f, 1e-7f, 0.1f, -inf}), 0);
  EXPECT_EQ(stored(entry_key("x", "f")),
            R"({"key":"f","value":"all","embedding":[100000000000000000000,123456790,)"
            R"(0.0000001,0.1,-inf],"expires_at":0})");
  // Read back as the same floats: the query equal to them matches fully.
  ASSERT_EQ(put("y", "g", "same", {123456789.0f, 1e-7f, 0.1f, -0.0f}), 0);
  EXPECT_EQ(get("y", {123456789.0f, 1e-7f, 0.1f, -0.0f}, 0.99f), "same");
  // Floats one byte off their alignment, as embedding and as query, are read
  // as the same floats.
  const float floats[3] = {1.0f, 0.5f, -0.0f};
  // The extra byte leaves room to start the floats at offset 1 of an aligned buffer, which
  // guarantees the misalignment.
  alignas(float) unsigned char raw[sizeof floats + 1];
  std::memcpy(raw + 1, floats, sizeof floats);
  const float* off = reinterpret_cast<const float*>(raw + 1);
  ASSERT_EQ(lirndb_cache_put(db_, "m", "abc", "v", off, 3, 0), 0);
  EXPECT_EQ(stored("_cache/m/d39eeb71bb5342e8"),
            R"({"key":"abc","value":"v","embedding":[1,0.5,-0],"expires_at":0})");
  size_t len = 0;
  char* t = lirndb_cache_get(db_, "m", off, 3, &len, 0.99f);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t, len), "v");
  lirndb_free_string(t);
}

// Values and keys imitate the record's own syntax, with quotes, backslashes and whole field names,
// so a reader that searched for a field name without respecting escapes would return the wrong
// text.
TEST_F(CacheTest, GetReturnsExactlyTheValueWhateverItHolds) {
  const std::string values[] = {"plain",
                                "",
                                R"(say "hi")",
                                R"(back\slash\)",
                                R"(","embedding":[1],"expires_at":9})",
                                "tab\tnew\nline\x01",
                                "üñí✓",
                                R"("value":")"};
  const std::string keys[] = {
      R"(k"value":"trap)", R"(k\)", R"(k","value":"x)", "k4", "k5", "k6", "k7", "k8"};
  for (size_t i = 0; i < std::size(values); ++i) {
    // One cache per entry, so the single entry is the answer.
    const std::string cache = std::string("v").append(std::to_string(i));
    ASSERT_EQ(put(cache.c_str(), keys[i].c_str(), values[i].c_str(), {1, 2}), 0);
    EXPECT_EQ(get(cache.c_str(), {1, 2}, 0.99f), values[i]) << i;
    EXPECT_EQ(lirndb_cache_delete(db_, cache.c_str(), keys[i].c_str()), 0) << i;
    // Threshold 0 accepts a similarity as low as 0, so a miss here means the entry is gone and not
    // merely too far away.
    EXPECT_EQ(get(cache.c_str(), {1, 2}, 0.0f), std::nullopt) << i;
  }
}

// Cosine similarity on [0, 1] in float arithmetic, written out plainly.
float brute_similarity(const std::vector<float>& q, const std::vector<float>& e) {
  float dot = 0, nq = 0, ne = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * e[i];
    nq += q[i] * q[i];
    ne += e[i] * e[i];
  }
  // A zero vector has no direction; without this the division would give NaN, which no threshold
  // accepts.
  if (nq == 0 || ne == 0) return 0;
  // Maps the cosine from [-1, 1] to [0, 1]: opposite vectors give 0, perpendicular ones 0.5 and
  // parallel ones 1.
  return (dot / (std::sqrt(nq) * std::sqrt(ne)) + 1) * 0.5f;
}

// Compares the cache with a plain loop over the same entries. Generator seed and clock are fixed,
// so a failure repeats, and the data mixes in other dimensions, zero vectors, ties and expired
// entries.
TEST_F(CacheTest, GetEqualsABruteForceRankingFirstBestWinningTies) {
  struct Entry {
    std::string key, value, skey;
    std::vector<float> emb;
    uint64_t expires_at;
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<Entry> entries;
  const uint64_t now = 1000;
  for (int i = 0; i < 80; ++i) {
    Entry e;
    e.key = "key" + std::to_string(i);
    e.value = "value" + std::to_string(i);
    e.skey = entry_key("c", e.key);
    const size_t dim = i % 10 == 9 ? 5 : 6;  // some of another dimension
    for (size_t d = 0; d < dim; ++d) e.emb.push_back(u(rng));
    if (i % 13 == 0) e.emb.assign(dim, 0.0f);                      // zero vectors
    // The copy replaces the entry's own floats, dimension included: entry 49 would have five
    // floats but takes the six of entry 46.
    if (i % 11 == 5) e.emb = entries[i - 3].emb;                   // exact ties
    // With now at 1000, entry 3 gets 999 and has expired, while entry 4 gets 1000 and is still
    // live.
    e.expires_at = i % 7 == 3 ? now - 1 : (i % 7 == 4 ? now : 0);  // expired, live at the edge
    ASSERT_TRUE(ffi::cache_put(database(), "c", e.key, e.value, e.emb, e.expires_at).ok());
    entries.push_back(std::move(e));
  }
  // Ties go to the first entry met, so the reference loop must visit entries in stored key order,
  // which follows the hash and not the order of insertion.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.skey < b.skey; });  // scan order

  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> q(6);
    for (float& x : q) x = u(rng);
    queries.push_back(q);
  }
  for (const Entry& e : entries) {
    if (e.emb.size() == 6) queries.push_back(e.emb);  // exact matches and their ties
  }
  // A zero query has similarity 0 to each entry, so it matches at threshold 0 alone, and there the
  // first live entry in key order wins.
  queries.push_back(std::vector<float>(6, 0.0f));
  for (const auto& q : queries) {
    for (float threshold : {0.0f, 0.5f, 0.8f, 0.95f, 1.0f}) {
      std::optional<std::string> want;
      float best = 0;
      for (const Entry& e : entries) {
        if (e.emb.size() != q.size() || (e.expires_at != 0 && e.expires_at < now)) continue;
        const float s = brute_similarity(q, e.emb);
        // The strict comparison keeps the earlier entry on a tie. The test for an empty want is
        // needed because best starts at 0, and a first match with similarity 0 would otherwise be
        // lost.
        if (s >= threshold && (!want || s > best)) {
          want = e.value;
          best = s;
        }
      }
      EXPECT_EQ(get_at("c", q, threshold, now), want) << "threshold " << threshold;
    }
  }
}

TEST_F(CacheTest, ExpiryBoundaryAndSaturatingTtl) {
  EXPECT_EQ(ffi::cache_expires_at(100, 0), 0u);
  EXPECT_EQ(ffi::cache_expires_at(100, 1), 101u);
  // A plain sum would wrap round to 4 and make the entry expired at once.
  EXPECT_EQ(ffi::cache_expires_at(UINT64_MAX - 5, 10), UINT64_MAX);
  ASSERT_TRUE(ffi::cache_put(database(), "t", "k", "short", std::vector<float>{1, 0},
                             ffi::cache_expires_at(100, 1))
                  .ok());
  EXPECT_EQ(get_at("t", {1, 0}, 0.5f, 100), "short");
  EXPECT_EQ(get_at("t", {1, 0}, 0.5f, 101), "short");  // expires_at itself is live
  EXPECT_EQ(get_at("t", {1, 0}, 0.5f, 102), std::nullopt);
  auto s = ffi::cache_stats(database(), "t", 102);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(nlohmann::json::parse(*s)["expired_entries"], 1);

  // Through the exports: ttl 0 never expires, a huge ttl lasts instead of
  // wrapping into the past, a short one is live now.
  ASSERT_EQ(put("u", "never", "n", {0, 1}, 0), 0);
  ASSERT_EQ(put("u", "huge", "h", {1, 0}, UINT64_MAX), 0);
  ASSERT_EQ(put("u", "soon", "s", {1, 1}, 5), 0);
  // At the largest possible second an entry with expires_at 0 must still be found, since 0 means
  // no expiry and not an early time.
  EXPECT_EQ(get_at("u", {0, 1}, 0.99f, UINT64_MAX), "n");
  // The entry soon lies at 45 degrees to this query, a similarity of about 0.85, so 0.99 singles
  // out huge.
  EXPECT_EQ(get("u", {1, 0}, 0.99f), "h");
  EXPECT_EQ(get("u", {1, 1}, 0.99f), "s");
  // Searching with the closing brace pins the whole number and its place as the last field.
  EXPECT_NE(stored(entry_key("u", "huge"))->find("\"expires_at\":18446744073709551615}"),
            std::string::npos);
  EXPECT_EQ(stats("u")["expired_entries"], 0);
}

TEST_F(CacheTest, DimensionsZeroQueriesAndThresholds) {
  ASSERT_EQ(put("d", "four", "4", {1, 0, 0, 0}), 0);
  ASSERT_EQ(put("d", "three", "3", {0, 0, 1}), 0);
  ASSERT_EQ(put("d", "empty", "0", {}), 0);
  // The vectors are perpendicular, a similarity of 0.5, so the entry passes the threshold of 0.
  EXPECT_EQ(get("d", {1, 0, 0}, 0.0f), "3");  // the 4-float entry is never a candidate
  EXPECT_EQ(get("d", {0, 0, 1}, 0.99f), "3");
  EXPECT_EQ(get("d", {0, 0, -1}, 0.5f), std::nullopt);  // opposite: similarity 0
  // A zero query scores 0: it passes a threshold of exactly 0 and fails the smallest step above it
  // on the next line.
  EXPECT_EQ(get("d", {0, 0, 0}, 0.0f), "3");
  EXPECT_EQ(get("d", {0, 0, 0}, 0.001f), std::nullopt);
  float dummy = 0;
  size_t len = 0;
  // A query of no floats still needs a non-null pointer; it matches the entry with the empty
  // embedding, at similarity 0.
  char* t = lirndb_cache_get(db_, "d", &dummy, 0, &len, 0.0f);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t, len), "0");
  lirndb_free_string(t);
  EXPECT_EQ(lirndb_cache_get(db_, "d", &dummy, 0, &len, 0.1f), nullptr);
  // Comparisons with NaN are false, so a NaN threshold, or a NaN similarity from the query below,
  // never counts as a match.
  EXPECT_EQ(get("d", {0, 0, 1}, std::nanf("")), std::nullopt);
  EXPECT_EQ(get("d", {0, std::nanf(""), 1}, 0.0f), std::nullopt);
  EXPECT_EQ(get("nothing", {0, 0, 1}, 0.0f), std::nullopt);
}

TEST_F(CacheTest, StatsClearDeleteAndNestedCacheNames) {
  EXPECT_EQ(stats("a"), nlohmann::json::parse(R"({"cache_name":"a","total_entries":0,)"
                                              R"("expired_entries":0,"active_entries":0,)"
                                              R"("total_bytes":0})"));
  EXPECT_EQ(lirndb_cache_clear(db_, "a"), 0);
  ASSERT_EQ(put("a", "k1", "first", {1, 0}), 0);
  // The same key gives the same stored key, so this put replaces the first value and the total
  // below is 2, not 3.
  ASSERT_EQ(put("a", "k1", "second", {1, 0}), 0);
  ASSERT_EQ(put("a", "k2", "other", {0, 1}), 0);
  ASSERT_EQ(put("a/b", "k3", "nested", {1, 0}), 0);
  // Keys under the prefix that no put of "a" writes.
  put_committed("_cache/a/short", R"({"key":"x","value":"junk","embedding":[1,0],"expires_at":0})");
  put_committed("_cache/a/0123456789ABCDEF", "upper-case digits");

  EXPECT_EQ(get("a", {1, 0}, 0.99f), "second");
  EXPECT_EQ(get("a/b", {1, 0}, 0.99f), "nested");
  auto st = stats("a");
  EXPECT_EQ(st["total_entries"], 2);
  EXPECT_EQ(st["active_entries"], 2);
  // The total covers the stored record texts, without the length of their keys.
  EXPECT_EQ(st["total_bytes"],
            stored(entry_key("a", "k1"))->size() + stored(entry_key("a", "k2"))->size());
  EXPECT_EQ(stats("q\"x")["cache_name"], "q\"x");

  // A colliding key's entry is not this key's: delete leaves it.
  put_committed(entry_key("a", "k9"),
                R"({"key":"someone else","value":"v","embedding":[1],"expires_at":0})");
  // Delete compares the key text inside the record, not just the hash in its name, and answers 1
  // for nothing deleted.
  EXPECT_EQ(lirndb_cache_delete(db_, "a", "k9"), 1);
  EXPECT_TRUE(stored(entry_key("a", "k9")));
  EXPECT_EQ(lirndb_cache_delete(db_, "a", "never"), 1);
  EXPECT_EQ(lirndb_cache_delete(db_, "a", "k2"), 0);
  EXPECT_EQ(lirndb_cache_delete(db_, "a", "k2"), 1);

  // Unlike delete, clear goes by the form of the stored key, so it also takes the record whose
  // text names another key.
  EXPECT_EQ(lirndb_cache_clear(db_, "a"), 2);  // k1 and the colliding record
  EXPECT_EQ(get("a", {1, 0}, 0.0f), std::nullopt);
  EXPECT_EQ(get("a/b", {1, 0}, 0.99f), "nested");
  EXPECT_EQ(stored("_cache/a/short"),
            R"({"key":"x","value":"junk","embedding":[1,0],"expires_at":0})");
  EXPECT_EQ(stats("a/b")["total_entries"], 1);
}

TEST_F(CacheTest, RecordsNotWrittenByPutAreSkipped) {
  const std::string key = entry_key("r", "k");
  // After the plain non-text bytes, the records fail in turn by a missing expires_at, an unclosed
  // value, swapped fields and an unknown escape.
  const char* records[] = {
      "\xff\xfe not text",
      R"({"key":"k","value":"v","embedding":[1,0]})",
      R"({"key":"k","value":"v,"embedding":[1,0],"expires_at":0})",
      R"({"value":"v","key":"k","embedding":[1,0],"expires_at":0})",
      R"({"key":"k","value":"v\q","embedding":[1,0],"expires_at":0})",
  };
  for (const char* r : records) {
    put_committed(key, r);
    EXPECT_EQ(get("r", {1, 0}, 0.0f), std::nullopt) << r;
    // A record that cannot be read is no candidate for a lookup, yet the statistics still count it
    // as an active entry.
    EXPECT_EQ(stats("r")["active_entries"], 1) << r;
  }
  // Hand-typed floats read by the reading rules: trimmed, '+' allowed,
  // pieces that do not read dropped.
  put_committed(key, R"({"key":"k","value":"typed","embedding":[ +1 ,x, 0e0 ],"expires_at":+0})");
  EXPECT_EQ(get("r", {1, 0}, 0.99f), "typed");
}

TEST_F(CacheTest, ArgumentsRefusedBeforeAnythingHappens) {
  float q[2] = {1, 0};
  size_t len = 0;
  // Taken before the refused calls and compared at the end: an unchanged count shows that none of
  // them got as far as starting a transaction.
  const uint64_t started = counters().transactions_started;
  EXPECT_EQ(lirndb_cache_put(nullptr, "c", "k", "v", q, 2, 0), -1);
  EXPECT_EQ(lirndb_cache_put(db_, nullptr, "k", "v", q, 2, 0), -1);
  EXPECT_EQ(lirndb_cache_put(db_, "c", nullptr, "v", q, 2, 0), -1);
  EXPECT_EQ(lirndb_cache_put(db_, "c", "k", nullptr, q, 2, 0), -1);
  EXPECT_EQ(lirndb_cache_put(db_, "c", "k", "v", nullptr, 0, 0), -1);
  // So many floats cannot exist in memory, and their size in bytes would overflow, so the length
  // must be refused before the array is read.
  EXPECT_EQ(lirndb_cache_put(db_, "c", "k", "v", q, SIZE_MAX, 0), -1);
  EXPECT_EQ(lirndb_cache_put(db_, "c", "k", "\xff", q, 2, 0), -1);
  EXPECT_EQ(lirndb_cache_get(db_, "c", nullptr, 0, &len, 0), nullptr);
  EXPECT_EQ(lirndb_cache_get(db_, "c", q, 2, nullptr, 0), nullptr);
  EXPECT_EQ(lirndb_cache_get(db_, "\xff", q, 2, &len, 0), nullptr);
  EXPECT_EQ(lirndb_cache_delete(db_, "c", nullptr), -1);
  EXPECT_EQ(lirndb_cache_delete(db_, "c", "\xff"), -1);
  EXPECT_EQ(lirndb_cache_clear(nullptr, "c"), -1);
  EXPECT_EQ(lirndb_cache_clear(db_, "\xff"), -1);
  EXPECT_EQ(lirndb_cache_stats(db_, "c", nullptr), nullptr);
  EXPECT_EQ(lirndb_cache_stats(db_, nullptr, &len), nullptr);
  EXPECT_EQ(counters().transactions_started, started);
}

}  // namespace
}  // namespace lirndb_test
