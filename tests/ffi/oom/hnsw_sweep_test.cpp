// The hnsw_ calls and the profiler switches with their allocations failing,
// on a small index (30 vectors of 8 floats; the Arrow case an index of 4
// floats and a stream of 5 rows in two batches).
//
// An insert that succeeds leaves every vector it was given findable, one
// that fails leaves none of them; a batch reports exactly the vectors it
// left. Then, unarmed: the index counts exactly the ids its searches find
// by their own vectors (the fixture's all among them), it takes and finds a
// new vector, and a search answers as it did before the call. A failed
// profile dump leaves an earlier profile whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/oom/call_names.h"
#include "ffi/oom/sweep.h"
#include "lirndb_hnsw.h"

namespace lirndb_test::oom {
namespace {

constexpr uint64_t kDim = 8;
constexpr uint64_t kFixtureIds = 30;  // ids 1..30

// The vector of id `id` in `dim` floats: well apart from every other id's.
std::vector<float> vector_of(uint64_t id, uint64_t dim = kDim) {
  std::vector<float> v(dim);
  uint64_t x = id * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    f = static_cast<float>(x % 2001) / 1000.0f - 1.0f;
  }
  return v;
}

// True when a search by the id's own vector finds it first, through the
// graph search and through the exact one.
bool found(HnswHandle* h, uint64_t id, const std::vector<float>& v) {
  HnswSearchResult out[4];
  uint64_t n = 0;
  for (auto search : {hnsw_search, hnsw_search_exact}) {
    if (search(h, v.data(), v.size(), 4, out, &n) != 0 || n == 0) return false;
    if (out[0].id_lo != id || out[0].id_hi != 0) return false;
  }
  return true;
}

// "" when the index counts exactly the ids found among `known` (vectors by
// id), and every id of `must` is found; *hits gets the ids found.
std::string consistent(HnswHandle* h, const std::map<uint64_t, std::vector<float>>& known,
                       const std::set<uint64_t>& must, std::set<uint64_t>* hits) {
  hits->clear();
  for (const auto& [id, v] : known) {
    if (found(h, id, v)) hits->insert(id);
  }
  for (uint64_t id : must) {
    if (!hits->count(id)) return std::string("id ") + std::to_string(id) + " is no longer found";
  }
  if (hnsw_len(h) != hits->size()) {
    return std::string("hnsw_len says ") + std::to_string(hnsw_len(h)) + " but " +
           std::to_string(hits->size()) + " ids are found";
  }
  return "";
}

// The fixture and what a call left.
struct Index {
  HnswHandle* h = nullptr;
  uint64_t dim = kDim;
  std::map<uint64_t, std::vector<float>> vectors;  // every id a check looks for
  std::set<uint64_t> fixture;                      // ids inserted before the call
  std::vector<uint64_t> added;                     // ids the call is to add
  int64_t result = 0;                              // the call's return value
  std::string answer;                              // a search's hits as text
  std::string dir;
  // What a call uses, made before it is armed (the call itself allocates
  // nothing of the test's own).
  std::vector<float> input;  // the query, the replacement, or the batch's floats
  HnswSearchResult out[10] = {};
  uint64_t out_count = 0;
};

bool fill(Index& x, uint64_t count) {
  x.h = hnsw_new(x.dim, 0, 0);
  if (x.h == nullptr) return false;
  for (uint64_t id = 1; id <= count; ++id) {
    x.vectors[id] = vector_of(id, x.dim);
    if (hnsw_insert(x.h, id, 0, x.vectors[id].data(), x.dim) != 0) return false;
    x.fixture.insert(id);
  }
  return true;
}

void expect_added(Index& x, std::initializer_list<uint64_t> ids) {
  for (uint64_t id : ids) {
    x.added.push_back(id);
    x.vectors[id] = vector_of(id, x.dim);
  }
}

// The added vectors back to back, and their ids.
std::vector<float> added_floats(const Index& x) {
  std::vector<float> all;
  for (uint64_t id : x.added)
    all.insert(all.end(), x.vectors.at(id).begin(), x.vectors.at(id).end());
  return all;
}

using SearchFn = int32_t (*)(HnswHandle*, const float*, uint64_t, uint64_t, HnswSearchResult*,
                             uint64_t*);

// The hits a search wrote into x.out, as text.
std::string hits_text(const Index& x) {
  std::ostringstream s;
  for (uint64_t i = 0; i < x.out_count; ++i) s << x.out[i].id_lo << ':' << x.out[i].distance << ' ';
  return s.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A profile as dump writes it: one JSON object, whole.
bool whole_profile(const std::string& text) {
  size_t end = text.find_last_not_of(" \n");
  return !text.empty() && text[0] == '{' && end != std::string::npos && text[end] == '}';
}

enum class Kind {
  kInsert,  // `added` all findable after success, none after failure
  kBatch,   // `result` of `added` findable after success, none after failure
  kSearch,  // the same hits as unarmed
  kOther,   // the check's own
};

struct Call {
  using Step = std::function<bool(Index&)>;
  using Check = std::function<std::string(Index&, bool succeeded)>;
  Call(const char* n, Kind k, Step prep, Step r, Check c, int p = 6)
      : name(n),
        kind(k),
        prepare(std::move(prep)),
        run(std::move(r)),
        check(std::move(c)),
        points(p) {}
  const char* name;
  Kind kind;
  Step prepare;  // the fixture, unarmed
  Step run;
  Check check;  // kOther's own; for the others, checks beside the common ones
  int points;
};

bool plain_fixture(Index& x) {
  return fill(x, kFixtureIds);
}

std::string profile_path(const Index& x) {
  return x.dir + "/profile.json";
}

const std::vector<Call>& calls() {
  static const std::vector<Call> table = [] {
    std::vector<Call> c;
    c.push_back({"hnsw_new", Kind::kOther, [](Index&) { return true; },
                 [](Index& x) {
                   x.h = hnsw_new(kDim, 16, 64);
                   return x.h != nullptr;
                 },
                 [](Index& x, bool succeeded) -> std::string {
                   if (!succeeded) return "";
                   expect_added(x, {1, 2, 3});
                   for (uint64_t id : x.added) {
                     if (hnsw_insert(x.h, id, 0, x.vectors[id].data(), kDim) != 0)
                       return "the new index refuses an insert";
                   }
                   std::set<uint64_t> hits;
                   return consistent(x.h, x.vectors, {1, 2, 3}, &hits);
                 }});
    using InsertFn = int32_t (*)(HnswHandle*, uint64_t, uint64_t, const float*, uint64_t);
    for (auto [name, fn] : {std::pair<const char*, InsertFn>{"hnsw_insert (a new id)", hnsw_insert},
                            {"hnsw_insert_flat", hnsw_insert_flat}}) {
      c.push_back({name, Kind::kInsert,
                   [](Index& x) {
                     expect_added(x, {100});
                     return plain_fixture(x);
                   },
                   [fn](Index& x) { return fn(x.h, 100, 0, x.vectors[100].data(), kDim) == 0; },
                   nullptr});
    }
    c.push_back({"hnsw_insert (an id already there)", Kind::kOther,
                 [](Index& x) {
                   x.input = vector_of(500);
                   return plain_fixture(x);
                 },
                 [](Index& x) { return hnsw_insert(x.h, 7, 0, x.input.data(), kDim) == 0; },
                 [](Index& x, bool succeeded) -> std::string {
                   // Id 7 stands for exactly one vector: the new one after
                   // success, the old one after failure.
                   std::map<uint64_t, std::vector<float>> known = x.vectors;
                   if (succeeded) known[7] = vector_of(500);
                   std::set<uint64_t> hits;
                   std::string e = consistent(x.h, known, x.fixture, &hits);
                   if (!e.empty()) return e;
                   const std::vector<float> other = succeeded ? x.vectors[7] : vector_of(500);
                   HnswSearchResult out[1];
                   uint64_t n = 0;
                   if (hnsw_search_exact(x.h, other.data(), kDim, 1, out, &n) != 0) return "search";
                   if (n == 1 && out[0].id_lo == 7 && out[0].distance < 1e-5f)
                     return "id 7 is found by the vector it does not stand for";
                   return "";
                 }});
    c.push_back({"hnsw_insert_batch", Kind::kBatch,
                 [](Index& x) {
                   expect_added(x, {201, 202, 203, 204, 205, 206});
                   x.input = added_floats(x);
                   return plain_fixture(x);
                 },
                 [](Index& x) {
                   x.result =
                       hnsw_insert_batch(x.h, x.added.data(), x.input.data(), x.added.size(), kDim);
                   return x.result >= 0;
                 },
                 nullptr, 8});
    c.push_back({"hnsw_insert_batch_flat (past the scaffold: bulk linking)", Kind::kBatch,
                 [](Index& x) {
                   expect_added(x, {301, 302, 303, 304, 305, 306, 307, 308});
                   x.input = added_floats(x);
                   if (!fill(x, 130)) return false;
                   // One bulk batch unarmed first: the worker pool starts its
                   // threads at its first parallel work, and a thread that
                   // cannot start for want of memory ends the process inside
                   // the pool's own runtime.
                   std::vector<uint64_t> warm = {131, 132};
                   std::vector<float> floats;
                   for (uint64_t id : warm) {
                     x.vectors[id] = vector_of(id);
                     floats.insert(floats.end(), x.vectors[id].begin(), x.vectors[id].end());
                     x.fixture.insert(id);
                   }
                   return hnsw_insert_batch_flat(x.h, warm.data(), floats.data(), 2, kDim) == 2;
                 },
                 [](Index& x) {
                   x.result = hnsw_insert_batch_flat(x.h, x.added.data(), x.input.data(),
                                                     x.added.size(), kDim);
                   return x.result >= 0;
                 },
                 nullptr, 8});
    c.push_back({"hnsw_insert_arrow_ipc", Kind::kBatch,
                 [](Index& x) {
                   // two_batches.arrows: ids 1..5 in batches of 2 and 3, row r
                   // holding (4r + j) / 4.
                   x.dim = 4;
                   if (!fill(x, 0)) return false;
                   for (uint64_t id = 1000; id < 1020; ++id) {
                     x.vectors[id] = vector_of(id, 4);
                     if (hnsw_insert(x.h, id, 0, x.vectors[id].data(), 4) != 0) return false;
                     x.fixture.insert(id);
                   }
                   for (uint64_t id = 1; id <= 5; ++id) {
                     x.added.push_back(id);
                     std::vector<float> v(4);
                     for (int j = 0; j < 4; ++j) v[j] = static_cast<float>(4 * (id - 1) + j) / 4;
                     x.vectors[id] = v;
                   }
                   std::string src = __FILE__;
                   src = src.substr(0, src.rfind("/tests/")) +
                         "/tests/index/fixtures/arrow/two_batches.arrows";
                   x.answer = read_file(src);
                   return x.answer.size() > 100;
                 },
                 [](Index& x) {
                   x.result = hnsw_insert_arrow_ipc(
                       x.h, reinterpret_cast<const uint8_t*>(x.answer.data()), x.answer.size());
                   return x.result >= 0;
                 },
                 // Batches are inserted as read: a failed ingestion keeps
                 // the rows inserted before it, counted and found.
                 [](Index& x, bool succeeded) -> std::string {
                   std::set<uint64_t> hits;
                   std::string e = consistent(x.h, x.vectors, x.fixture, &hits);
                   if (!e.empty()) return e;
                   int64_t added = 0;
                   for (uint64_t id = 1; id <= 5; ++id) added += hits.count(id);
                   if (succeeded && added != x.result)
                     return std::string("reported ") + std::to_string(x.result) + " rows, " +
                            std::to_string(added) + " are found";
                   return "";
                 },
                 8});
    for (auto [name, fn] : {std::pair<const char*, SearchFn>{"hnsw_search", hnsw_search},
                            {"hnsw_search_exact", hnsw_search_exact},
                            {"hnsw_search_exact_f64", hnsw_search_exact_f64},
                            {"hnsw_search_fast", hnsw_search_fast},
                            {"hnsw_search_ultra", hnsw_search_ultra}}) {
      c.push_back(
          {name, Kind::kSearch,
           [fn](Index& x) {
             if (!plain_fixture(x)) return false;
             if (fn == hnsw_search_ultra && hnsw_build_flat_cache(x.h) != 0) return false;
             x.input = vector_of(3);
             if (fn(x.h, x.input.data(), kDim, 10, x.out, &x.out_count) != 0) return false;
             x.answer = hits_text(x);
             return true;
           },
           [fn](Index& x) { return fn(x.h, x.input.data(), kDim, 10, x.out, &x.out_count) == 0; },
           [](Index& x, bool succeeded) -> std::string {
             if (succeeded && hits_text(x) != x.answer)
               return "answered " + hits_text(x) + ", not " + x.answer;
             return "";
           },
           4});
    }
    c.push_back({"hnsw_build_flat_cache", Kind::kOther, plain_fixture,
                 [](Index& x) { return hnsw_build_flat_cache(x.h) == 0; },
                 [](Index& x, bool) -> std::string {
                   // Ultra searches find every id, from the cache or not.
                   for (const auto& [id, v] : x.vectors) {
                     HnswSearchResult out[1];
                     uint64_t n = 0;
                     if (hnsw_search_ultra(x.h, v.data(), kDim, 1, out, &n) != 0 || n != 1 ||
                         out[0].id_lo != id)
                       return std::string("an ultra search misses id ") + std::to_string(id);
                   }
                   if (hnsw_build_flat_cache(x.h) != 0) return "a later build fails";
                   return "";
                 }});
    c.push_back({"lirndb_profiling_record", Kind::kOther,
                 [](Index& x) {
                   ::setenv("LIRNDB_PROFILE_FILE", profile_path(x).c_str(), 1);
                   lirndb_profiling_enable();
                   lirndb_profiling_record("before", 10, 1);
                   return true;
                 },
                 [](Index&) {
                   lirndb_profiling_record("armed.span", 20, 3);
                   return true;
                 },
                 [](Index& x, bool) -> std::string {
                   lirndb_profiling_record("after", 30, 1);
                   lirndb_profiling_dump();
                   const std::string p = read_file(profile_path(x));
                   if (!whole_profile(p)) return "the profile is not whole: " + p;
                   if (p.find("\"before\"") == std::string::npos ||
                       p.find("\"after\"") == std::string::npos)
                     return "the profile lost spans: " + p;
                   return "";
                 },
                 4});
    c.push_back({"lirndb_profiling_dump", Kind::kOther,
                 [](Index& x) {
                   ::setenv("LIRNDB_PROFILE_FILE", profile_path(x).c_str(), 1);
                   lirndb_profiling_enable();
                   lirndb_profiling_record("first", 10, 1);
                   lirndb_profiling_dump();
                   x.answer = read_file(profile_path(x));
                   lirndb_profiling_record("second", 10, 1);
                   return whole_profile(x.answer);
                 },
                 [](Index&) {
                   lirndb_profiling_dump();
                   return true;
                 },
                 [](Index& x, bool) -> std::string {
                   const std::string p = read_file(profile_path(x));
                   if (p != x.answer &&
                       !(whole_profile(p) && p.find("\"second\"") != std::string::npos))
                     return "the dump left neither the earlier profile nor a whole one: " + p;
                   lirndb_profiling_dump();
                   if (read_file(profile_path(x)).find("\"second\"") == std::string::npos)
                     return "a later dump lacks a span";
                   return "";
                 },
                 6});
    return c;
  }();
  return table;
}

class HnswCase : public Case {
 public:
  explicit HnswCase(const Call& call) : call_(call) {}
  ~HnswCase() override { hnsw_free(x_.h); }

  bool prepare(const std::string& dir, std::string* why) override {
    x_.dir = dir;
    ::mkdir(dir.c_str(), 0700);
    if (!call_.prepare(x_)) {
      *why = "the index could not be built";
      return false;
    }
    return true;
  }

  bool call() override { return call_.run(x_); }

  std::string check(bool succeeded) override {
    if (call_.kind == Kind::kOther) return call_.check(x_, succeeded);
    if (call_.check) {
      std::string e = call_.check(x_, succeeded);
      if (!e.empty()) return e;
    } else {
      std::set<uint64_t> hits;
      std::string e = consistent(x_.h, x_.vectors, x_.fixture, &hits);
      if (!e.empty()) return e;
      size_t added = 0;
      for (uint64_t id : x_.added) added += hits.count(id);
      const size_t want = !succeeded                   ? 0
                          : call_.kind == Kind::kBatch ? static_cast<size_t>(x_.result)
                                                       : x_.added.size();
      if (added != want) {
        return std::to_string(added) + std::string(" of the ") + std::to_string(x_.added.size()) +
               std::string(" vectors are found, not ") + std::to_string(want);
      }
    }
    // The index goes on: a new vector is taken and found, and nothing the
    // index held is lost.
    const std::vector<float> v = vector_of(9999, x_.dim);
    if (hnsw_insert(x_.h, 9999, 0, v.data(), x_.dim) != 0) return "a later insert fails";
    x_.vectors[9999] = v;
    std::set<uint64_t> hits;
    return consistent(x_.h, x_.vectors, {9999}, &hits);
  }

 private:
  const Call& call_;
  Index x_;
};

class HnswOutOfMemory : public testing::TestWithParam<size_t> {};

TEST_P(HnswOutOfMemory, CallIsSound) {
  const Call& c = calls()[GetParam()];
  Options opt;
  opt.plain_points = c.points;
  expect_sound(
      c.name, [&c] { return std::make_unique<HnswCase>(c); }, opt);
}

INSTANTIATE_TEST_SUITE_P(Calls, HnswOutOfMemory, testing::Range<size_t>(0, calls().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return test_name_of(calls()[info.param].name);
                         });

}  // namespace
}  // namespace lirndb_test::oom
