// Helpers of the collection tests: a fixture database with collection
// calls that read back stored records and search results as C++ values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi_fixture.h"
#include "lirndb-storage/src/ffi/collection_records.h"

namespace lirndb_test {

struct Hit {
  std::string id;
  float score;
  std::string metadata;
};

// A search's records as values, released with the library's call; nullopt
// for a negative result.
inline std::optional<std::vector<Hit>> search(DatabaseHandle* db, const char* ns, const char* name,
                                              const std::vector<float>& q, uint64_t k) {
  std::vector<SearchResult> out(k == 0 ? 1 : k);
  int32_t n = lirndb_collection_search(db, ns, name, q.data(), q.size(), k, out.data());
  if (n < 0) return std::nullopt;
  std::vector<Hit> hits;
  for (int32_t i = 0; i < n; ++i) {
    hits.push_back({out[i].id ? out[i].id : "<null>", out[i].score,
                    out[i].metadata_json ? out[i].metadata_json : "<null>"});
  }
  lirndb_search_result_free(out.data(), static_cast<size_t>(n));
  return hits;
}

inline std::vector<std::string> ids_of(const std::vector<Hit>& hits) {
  std::vector<std::string> ids;
  for (const Hit& h : hits) ids.push_back(h.id);
  return ids;
}

// The committed value of a text key, nullopt when absent.
inline std::optional<std::string> read_key(DatabaseHandle* db, const std::string& key) {
  TxnHandle t = lirndb_begin_read_only(db);
  uint8_t* out = nullptr;
  size_t len = 0;
  int32_t r = lirndb_get_path(db, t, key.c_str(), &out, &len);
  lirndb_commit(db, t);
  if (r != 0) return std::nullopt;
  return take_bytes(out, len);
}

inline std::string meta_key(const std::string& ns, const std::string& name, const std::string& id) {
  return lirndb_storage::ffi::metadata_key(ns, name, lirndb_storage::ffi::hash_id_to_u128(id));
}

}  // namespace lirndb_test
