// lirndb_collection_keyword_search with 1 MiB queries, side by side in one
// run:
//  - one term: a single 1 MiB term (no white space) against a collection of
//    three short documents;
//  - many terms: 1 MiB of two-byte terms, each followed by a blank, against
//    one document of 1 MB of the same letters.
// Each figure is the whole export call (lower-casing and splitting the query,
// building the term counter, scanning and scoring every document, copying
// the hits out and releasing them), median of 3 calls after one warm-up;
// the per-byte cost is that time over the query's length.
//
// Usage: bench_keyword_bench [dir]
// Run pinned (taskset -c 0-4); the call runs on the calling thread only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_dir.h"
#include "lirndb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "keyword_bench: %s\n", what);
  std::exit(1);
}

void put(DatabaseHandle* db, const std::string& key, const std::string& value) {
  TxnHandle t = lirndb_begin_txn(db);
  if (lirndb_put(db, t, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                 reinterpret_cast<const uint8_t*>(value.data()), value.size()) != 0 ||
      lirndb_commit(db, t).status != 0) {
    die("put failed");
  }
}

std::string letters(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'a');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

struct Timed {
  double median_s = 0;
  int hits = 0;
};

Timed time_query(DatabaseHandle* db, const char* name, const std::string& query) {
  std::vector<SearchResult> out(10);
  std::vector<double> secs;
  int hits = 0;
  for (int round = 0; round < 4; ++round) {
    const auto t0 = Clock::now();
    hits =
        lirndb_collection_keyword_search(db, "bench", name, query.c_str(), out.size(), out.data());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (hits < 0) die("keyword search failed");
    lirndb_search_result_free(out.data(), static_cast<size_t>(hits));
    if (round > 0) secs.push_back(s);  // the first call warms up
  }
  std::sort(secs.begin(), secs.end());
  return {secs[secs.size() / 2], hits};
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = lirndb_bench::bench_root_dir(argc, argv) / "keyword";
  DatabaseHandle* db = lirndb_open(dir.c_str());
  if (db == nullptr) die("open failed");

  // One term of 1 MiB against three short documents, one of which holds the
  // term's first bytes (a partial match the counter must walk through).
  const std::string term = letters(kMiB, 1);
  put(db, "bench/collections/one/vectors/1",
      R"({"id":"a","content":")" + term.substr(0, 64) + R"(","metadata":{}})");
  put(db, "bench/collections/one/vectors/2", R"({"id":"b","content":"hello world"})");
  put(db, "bench/collections/one/vectors/3",
      R"({"id":"c","content":")" + term.substr(100, 8) + R"(","metadata":{"title":"short"}})");

  // 1 MiB of two-byte terms against a 1 MB document.
  const std::string text = letters(1000000, 2);
  std::string many;
  many.reserve(kMiB);
  std::mt19937 rng(3);
  while (many.size() + 3 <= kMiB) {
    many += static_cast<char>('a' + rng() % 26);
    many += static_cast<char>('a' + rng() % 26);
    many += ' ';
  }
  put(db, "bench/collections/many/vectors/1", R"({"id":"doc","content":")" + text + R"("})");

  const Timed one = time_query(db, "one", term);
  const Timed lots = time_query(db, "many", many);
  std::printf("keyword search, 1 MiB queries (median of 3 whole calls)\n");
  std::printf("  one term of %zu bytes, 3 short documents:   %8.2f ms  %6.2f ns/byte  (%d hits)\n",
              term.size(), one.median_s * 1e3, one.median_s * 1e9 / term.size(), one.hits);
  std::printf("  %zu two-byte terms, one 1 MB document:  %8.2f ms  %6.2f ns/byte  (%d hits)\n",
              many.size() / 3, lots.median_s * 1e3, lots.median_s * 1e9 / many.size(), lots.hits);
  std::printf("  one term / many terms: %.2f\n", one.median_s / lots.median_s);
  lirndb_close(db);
  return 0;
}
