// The graph, temporal edge, table and setting, namespace, cache and trace
// calls with their allocations failing, on one small fixture: a 10-node
// graph with temporal versions, a registered namespace with records, a
// cache of 4 entries, a trace with a child span, a compression setting and
// a table policy (beside the 50 keys of the key-value fixture).
//
// A read that succeeds gives exactly the answer it gave unarmed, and a
// failed one its failure value, never an answer with records missing. A
// write that succeeds leaves its whole effect and nothing else, a failed one
// leaves the key space as it was. Then, unarmed: a read gives its answer
// again, the graph takes and answers a new node, the handle commits and
// reads, and a reopen finds the key space as the handle left it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ffi/oom/call_names.h"
#include "ffi/oom/kv_fixture.h"
#include "ffi/oom/sweep.h"
#include "lirndb.h"

namespace lirndb_test::oom {
namespace {

using Dump = std::map<std::string, std::string>;

// Every pair of the key space as a read-only transaction sees it; false
// when a step failed.
bool dump(DatabaseHandle* db, Dump* out) {
  out->clear();
  // A transaction id of 0 is how a failed begin shows here, and nothing has been opened yet that
  // would need releasing.
  const TxnHandle t = lirndb_begin_read_only(db);
  if (t.txn_id == 0) return false;
  ScanIterator* it = lirndb_scan(db, t, nullptr, 0, nullptr, 0);
  bool ok = it != nullptr;
  // A step returns 0 with a pair, 1 at the end and anything else on failure. Only the end leaves
  // `ok` true, so a scan cut short is reported as false and its partial map in `out` must not be
  // used.
  while (ok) {
    uint8_t *k = nullptr, *v = nullptr;
    size_t kl = 0, vl = 0;
    const int rc = lirndb_scan_next(it, &k, &kl, &v, &vl);
    if (rc == 1) break;
    if (rc != 0) {
      ok = false;
      break;
    }
    (*out)[std::string(reinterpret_cast<char*>(k), kl)] =
        std::string(reinterpret_cast<char*>(v), vl);
    // The map holds its own copies by now. Key and value are separate buffers that the caller must
    // give back after every step that returned a pair.
    lirndb_free_bytes(k, kl);
    lirndb_free_bytes(v, vl);
  }
  // Each way out of the loop leads here, so a failed scan gives back its iterator and its
  // transaction too. The iterator goes before the transaction it reads in.
  lirndb_scan_free(it);
  (void)lirndb_abort(db, t);
  return ok;
}

// "" when the two dumps are equal, else the first difference.
std::string same(const Dump& want, const Dump& got, const char* where) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) return std::string(where) + ": " + k + " is missing";
    if (it->second != v) return std::string(where) + ": " + k + " holds " + it->second;
  }
  // The first loop cannot see extra keys: with want {a:1} and got {a:1, b:2} it finds nothing
  // wrong, and this one reports b.
  for (const auto& [k, v] : got) {
    if (!want.count(k)) return std::string(where) + ": " + k + " is there";
  }
  return "";
}

// The keys whose values differ between the dumps (added, removed or changed).
std::vector<std::string> changed(const Dump& before, const Dump& after) {
  std::vector<std::string> keys;
  // Removed and changed keys come first and added ones after them, so the list as a whole need not
  // be sorted. From {a:1, c:3} to {b:2, c:4} it is a, c, b.
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end() || it->second != v) keys.push_back(k);
  }
  for (const auto& [k, v] : after) {
    if (!before.count(k)) keys.push_back(k);
  }
  return keys;
}

// Takes ownership of `p`: the bytes are copied, then the library's buffer is freed, so the caller
// must not touch `p` again. `p` must not be null, and `len` counts the bytes to copy.
std::string take_text(char* p, size_t len) {
  std::string s(p, len);
  lirndb_free_string(p);
  return s;
}

// The expected keys in calls() mostly spell this name out, as in "_graph/g/nodes/n10", so a change
// here has to be made there as well.
constexpr const char* kNs = "g";
constexpr size_t kDim = 4;

// The fixture uses n0 to n9, which leaves n10 free as a node that a call can add.
std::string node(int i) {
  return std::string("n") + std::to_string(i);
}

// Every slot holds 0.1 but slot i % 4, which holds 1 + i: embedding(2) is {0.1, 0.1, 3, 0.1} and
// embedding(7) is {0.1, 0.1, 0.1, 8}. The four cache entries, made from 0 to 3, thus each peak in
// a slot of their own.
std::vector<float> embedding(int i) {
  std::vector<float> e(kDim, 0.1f);
  e[i % kDim] = 1.0f + static_cast<float>(i);
  return e;
}

// The fixture of every case, and what a call hands out. A call runs armed,
// so it only calls the export and keeps what came back (raw); the check
// turns that into `answer` once the heap is whole again.
struct Faces {
  DatabaseHandle* db = nullptr;
  std::string trace_id, root_span, child_span;
  // Both vectors are made together with the struct, so an armed call passes a pointer and
  // allocates nothing for them. `query` equals the vector stored with q2.
  std::vector<float> query = embedding(2), stored = embedding(7);
  char* text = nullptr;  // a read's returned text, or the first id handed out
  char* text2 = nullptr;
  // Stays 0 when a call hands out text without a length, as the trace calls do; take() then
  // measures the text up to its terminating zero.
  size_t len = 0;
  int64_t value = 0;  // an int read's answer
  std::string answer;

  // Takes what the call handed out: the text (or the two ids, space
  // apart), else the value.
  void take() {
    // A non-null `text` decides which kind of answer this is. The raw fields are reset once freed,
    // so the same Faces can serve the next run of a read without freeing a buffer twice or reusing
    // an old length.
    if (text != nullptr) {
      answer.assign(text, len != 0 ? len : std::strlen(text));
      lirndb_free_string(text);
      text = nullptr;
      len = 0;
      // Two ids T and S become "T S". The check of lirndb_trace_start splits the answer at the
      // first space again, so the two places must agree.
      if (text2 != nullptr) {
        answer += ' ';
        answer += text2;
        lirndb_free_string(text2);
        text2 = nullptr;
      }
    } else {
      answer = std::to_string(value);
    }
  }
};

// Fills the database behind `f.db`, which must be open already, and stores the trace's ids in `f`.
// It stops at the first step that fails and leaves the earlier ones in place, so a false result
// means the database is unfit for use.
bool build(Faces& f) {
  DatabaseHandle* db = f.db;
  for (int i = 0; i < 10; ++i) {
    std::string props = "{\"i\":";
    props += std::to_string(i);
    props += '}';
    if (lirndb_graph_add_node(db, kNs, node(i).c_str(), "person", props.c_str()) != 0) return false;
  }
  // Nine edges chain n0 to n9, which makes every node reachable from n0 over "next" alone.
  for (int i = 0; i < 9; ++i) {
    if (lirndb_graph_add_edge(db, kNs, node(i).c_str(), "next", node(i + 1).c_str(), nullptr) != 0)
      return false;
  }
  for (int i = 0; i < 10; ++i) {
    // This gives 0 to 2, 1 to 5, 2 to 8 and so on. Nodes 4 and 9 map to themselves (14 % 10 and 29
    // % 10) and are skipped, so there are eight "knows" edges.
    const int to = (i * 3 + 2) % 10;
    if (to == i) continue;
    if (lirndb_graph_add_edge(db, kNs, node(i).c_str(), "knows", node(to).c_str(), "{\"w\":1}") !=
        0)
      return false;
  }
  // The fourth and fifth members are the start and end of validity, and an end of 0 means still
  // open. n0 met n1 has a closed version, 100 to 200, and an open one from 300, so ending that
  // edge has just one version to change.
  const TemporalEdgeArgs versions[] = {{"n0", "met", "n1", 100, 200, nullptr},
                                       {"n0", "met", "n1", 300, 0, "{\"v\":2}"},
                                       {"n0", "met", "n2", 150, 0, nullptr}};
  for (const TemporalEdgeArgs& v : versions) {
    if (lirndb_add_temporal_edge(db, kNs, v) != 0) return false;
  }
  if (lirndb_namespace_create(db, "alpha") != 0) return false;
  if (!put_one(db, "alpha/k1", "a1") || !put_one(db, "alpha/k2", "a2")) return false;
  // The number of entries matters: the lirndb_cache_clear case counts as a success only when the
  // call returns 4.
  for (int i = 0; i < 4; ++i) {
    const std::vector<float> e = embedding(i);
    const std::string key = std::string("q") + std::to_string(i),
                      value = std::string("answer-") + std::to_string(i);
    if (lirndb_cache_put(db, "c", key.c_str(), value.c_str(), e.data(), kDim, 0) != 0) return false;
  }
  char *t = nullptr, *r = nullptr, *s = nullptr;
  if (lirndb_trace_start(db, "job", &t, &r) != 0) return false;
  // The ids are made by the database at run time, so they are copied before the buffers are freed.
  // Later calls pass them back, and the checks build the expected keys from them.
  f.trace_id = t;
  f.root_span = r;
  lirndb_free_string(t);
  lirndb_free_string(r);
  if (lirndb_trace_span_start(db, f.trace_id.c_str(), f.root_span.c_str(), "step", &s) != 0)
    return false;
  f.child_span = s;
  lirndb_free_string(s);
  // The write cases set other values, compression 9 and a policy for t2, so that their effect
  // differs from what is already there.
  return lirndb_set_compression(db, 7) == 0 && lirndb_set_table_index_policy(db, "t1", 3) == 0;
}

// One call under test. A read has no `effect`: its answer is compared with
// the one it gave unarmed. A write's `effect` says "" when `after` holds
// its whole effect on `before` and nothing else.
struct Call {
  using Effect = std::function<std::string(const Faces&, const Dump& before, const Dump& after)>;
  // A read gives only a name and a function. The empty `effect` it gets by default is what
  // FaceCase tests to tell reads from writes.
  Call(const char* n, std::function<bool(Faces&)> r, Effect e = nullptr, int p = 4)
      : name(n), run(std::move(r)), effect(std::move(e)), points(p) {}
  const char* name;
  // Returns whether the call reported success. For a read it runs up to three times on one handle,
  // in prepare(), armed and again in check(), so it must be repeatable.
  std::function<bool(Faces&)> run;
  Effect effect;
  int points;
};

// "" when exactly `key` was added or changed, to `value`.
std::string put_exactly(const Dump& before, const Dump& after, const std::string& key,
                        const std::string& value) {
  // The expected key space is built from `before` and compared whole, so a stray key shows as well
  // as a wrong value. If the fixture already held this very pair, a write that did nothing would
  // pass; a case must therefore write something new.
  Dump want = before;
  want[key] = value;
  return same(want, after, "the effect");
}

// "" when exactly `keys` are gone.
std::string erased_exactly(const Dump& before, const Dump& after,
                           const std::vector<std::string>& keys) {
  Dump want = before;
  for (const std::string& k : keys) {
    // A key the fixture never had would make the comparison pass without anything being deleted,
    // so it is reported as an error of its own.
    if (!want.erase(k)) return "the fixture lacks " + k;
  }
  return same(want, after, "the effect");
}

// The keys of `d` that begin with `prefix`.
std::vector<std::string> keys_under(const Dump& d, const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) {
    // rfind from position 0 can match only at the start of the key. Callers end the prefix with a
    // slash, since "_graph/g/edges/n1" would also match the edges of a node n10.
    if (k.rfind(prefix, 0) == 0) keys.push_back(k);
  }
  return keys;
}

// The start time is written as 16 hex digits with leading zeros, so that keys of one edge sort by
// time as plain text. For 300 (0x12c) from n0 to n1 the key is
// _graph/g/temporal/n0/met/n1/000000000000012c. The buffer has one byte more for the terminating
// zero.
std::string temporal_key(const char* from, const char* type, const char* to, uint64_t vf) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(vf));
  return std::string("_graph/") + kNs + "/temporal/" + from + "/" + type + "/" + to + "/" + hex;
}

// The table is built on first use and not changed afterwards. That matters because the test
// parameter is an index into it and each FaceCase keeps a reference to its entry.
const std::vector<Call>& calls() {
  static const std::vector<Call> table = [] {
    std::vector<Call> c;
    // ---- reads
    c.push_back({"lirndb_graph_get_neighbors (both directions)", [](Faces& f) {
                   // n2 has plain edges to n3 and n8 and from n1 and n0, so there are records to
                   // lose in both directions.
                   f.text = lirndb_graph_get_neighbors(f.db, kNs, "n2", 2, nullptr, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_graph_get_neighbors (outgoing, one type)", [](Faces& f) {
                   f.text = lirndb_graph_get_neighbors(f.db, kNs, "n4", 0, "knows", &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_graph_traverse (breadth-first)", [](Faces& f) {
                   f.text = lirndb_graph_traverse(f.db, kNs, "n0", 3, 0, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_graph_traverse (depth-first)", [](Faces& f) {
                   f.text = lirndb_graph_traverse(f.db, kNs, "n1", 9, 1, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_graph_find_path", [](Faces& f) {
                   // More than one route exists: nine "next" steps, or n0, n2, n8, n9 by way of
                   // two "knows" edges and one "next".
                   f.text = lirndb_graph_find_path(f.db, kNs, "n0", "n9", 9, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_query_temporal_graph", [](Faces& f) {
                   f.text = lirndb_query_temporal_graph(f.db, kNs, "n0", 1, 0, 0, UINT64_MAX,
                                                        nullptr, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_namespace_list", [](Faces& f) {
                   f.text = lirndb_namespace_list(f.db, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_cache_get", [](Faces& f) {
                   f.text = lirndb_cache_get(f.db, "c", f.query.data(), kDim, &f.len, 0.9f);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_cache_stats", [](Faces& f) {
                   f.text = lirndb_cache_stats(f.db, "c", &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_list_tables", [](Faces& f) {
                   f.text = lirndb_list_tables(f.db, &f.len);
                   return f.text != nullptr;
                 }});
    c.push_back({"lirndb_get_compression", [](Faces& f) {
                   f.value = lirndb_get_compression(f.db);
                   // 255 is the failure value here, so it can't be taken for a setting. No text
                   // comes back, and take() turns the number into the answer, "7" for this
                   // fixture.
                   return f.value != 255;
                 }});
    c.push_back({"lirndb_get_table_index_policy", [](Faces& f) {
                   f.value = lirndb_get_table_index_policy(f.db, "t1");
                   return f.value != 255;
                 }});
    // ---- writes
    c.push_back({"lirndb_graph_add_node",
                 [](Faces& f) {
                   return lirndb_graph_add_node(f.db, kNs, "n10", "robot", "{\"x\":[1,2]}") == 0;
                 },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   return put_exactly(
                       b, a, "_graph/g/nodes/n10",
                       R"({"id":"n10","node_type":"robot","properties":{"x":[1,2]}})");
                 }});
    c.push_back({"lirndb_graph_add_edge",
                 [](Faces& f) {
                   return lirndb_graph_add_edge(f.db, kNs, "n9", "next", "n0", nullptr) == 0;
                 },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   // The value is compared byte for byte, so the order of the fields counts too.
                   // Null properties are expected to be stored as an empty object.
                   return put_exactly(
                       b, a, "_graph/g/edges/n9/next/n0",
                       R"({"from_id":"n9","edge_type":"next","to_id":"n0","properties":{}})");
                 }});
    c.push_back(
        {"lirndb_graph_delete_edge",
         [](Faces& f) { return lirndb_graph_delete_edge(f.db, kNs, "n0", "next", "n1") == 0; },
         [](const Faces&, const Dump& b, const Dump& a) {
           return erased_exactly(b, a, {"_graph/g/edges/n0/next/n1"});
         }});
    c.push_back({"lirndb_graph_delete_node",
                 [](Faces& f) { return lirndb_graph_delete_node(f.db, kNs, "n0") == 0; },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   // Expected to go are the records that start at n0: two edges, three temporal
                   // versions and the node itself, six keys in all. The edge from n6 to n0 is
                   // stored under n6 and is expected to stay.
                   std::vector<std::string> gone = keys_under(b, "_graph/g/edges/n0/");
                   for (const std::string& k : keys_under(b, "_graph/g/temporal/n0/"))
                     gone.push_back(k);
                   gone.push_back("_graph/g/nodes/n0");
                   return erased_exactly(b, a, gone);
                 },
                 6});
    c.push_back(
        {"lirndb_add_temporal_edge",
         [](Faces& f) {
           return lirndb_add_temporal_edge(f.db, kNs, {"n1", "met", "n2", 500, 0, nullptr}) == 0;
         },
         [](const Faces&, const Dump& b, const Dump& a) {
           return put_exactly(b, a, temporal_key("n1", "met", "n2", 500),
                              R"({"from_id":"n1","edge_type":"met","to_id":"n2",)"
                              R"("valid_from":500,"valid_until":0,"properties":{}})");
         }});
    c.push_back(
        {"lirndb_end_temporal_edge",
         [](Faces& f) { return lirndb_end_temporal_edge(f.db, kNs, "n0", "met", "n1") == 0; },
         [](const Faces&, const Dump& b, const Dump& a) -> std::string {
           // The version from 300 is the open one. The version from 100 already ended at 200 and
           // has to stay as it was.
           const std::string key = temporal_key("n0", "met", "n1", 300);
           const std::vector<std::string> keys = changed(b, a);
           if (keys.size() != 1 || keys[0] != key) return "other keys changed";
           const std::string& v = a.at(key);
           // The call is given no end time, so the check can only ask that the end is no longer 0.
           // The comma in the pattern makes it match the whole number.
           if (v.find("\"valid_until\":0,") != std::string::npos) return key + " still open";
           return "";
         }});
    c.push_back({"lirndb_namespace_create",
                 [](Faces& f) { return lirndb_namespace_create(f.db, "beta") == 0; },
                 [](const Faces&, const Dump& b, const Dump& a) -> std::string {
                   const std::vector<std::string> keys = changed(b, a);
                   if (keys.size() != 1 || keys[0] != "_namespaces/beta")
                     return "other keys changed";
                   // The creation time can't be known beforehand, so only the part of the record
                   // in front of it is compared.
                   if (a.at(keys[0]).rfind(R"({"name":"beta","created_at":)", 0) != 0)
                     return "the record reads " + a.at(keys[0]);
                   return "";
                 }});
    c.push_back({"lirndb_namespace_delete",
                 [](Faces& f) { return lirndb_namespace_delete(f.db, "alpha") == 0; },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   return erased_exactly(b, a, {"_namespaces/alpha", "alpha/k1", "alpha/k2"});
                 }});
    c.push_back({"lirndb_cache_put",
                 [](Faces& f) {
                   return lirndb_cache_put(f.db, "c", "q7", "answer-7", f.stored.data(), kDim, 0) ==
                          0;
                 },
                 [](const Faces&, const Dump& b, const Dump& a) -> std::string {
                   // The rest of the entry's key is not predicted. One changed key under the
                   // cache's prefix that `before` lacks must be an addition, neither a removal nor
                   // an overwrite.
                   const std::vector<std::string> keys = changed(b, a);
                   if (keys.size() != 1 || keys[0].rfind("_cache/c/", 0) != 0 || b.count(keys[0]))
                     return "not exactly one entry added";
                   if (a.at(keys[0]).find("answer-7") == std::string::npos)
                     return "the entry reads " + a.at(keys[0]);
                   return "";
                 }});
    c.push_back({"lirndb_cache_delete",
                 [](Faces& f) { return lirndb_cache_delete(f.db, "c", "q1") == 0; },
                 [](const Faces&, const Dump& b, const Dump& a) -> std::string {
                   const std::vector<std::string> keys = changed(b, a);
                   // Absence from `after` rules out an entry that was merely changed, and the old
                   // value shows that it was q1's entry and not another's.
                   if (keys.size() != 1 || a.count(keys[0]) ||
                       b.at(keys[0]).find("answer-1") == std::string::npos)
                     return "not exactly q1's entry removed";
                   return "";
                 }});
    c.push_back({"lirndb_cache_clear", [](Faces& f) { return lirndb_cache_clear(f.db, "c") == 4; },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   return erased_exactly(b, a, keys_under(b, "_cache/c/"));
                 }});
    c.push_back({"lirndb_trace_start",
                 [](Faces& f) { return lirndb_trace_start(f.db, "job2", &f.text, &f.text2) == 0; },
                 [](const Faces& f, const Dump& b, const Dump& a) -> std::string {
                   const std::string tid = f.answer.substr(0, f.answer.find(' '));
                   const std::string sid = f.answer.substr(f.answer.find(' ') + 1);
                   std::vector<std::string> keys = changed(b, a);
                   const std::vector<std::string> want = {"_traces/" + tid,
                                                          "_traces/" + tid + "/spans/" + sid};
                   // Sorting makes the comparison independent of the order changed() gives. `want`
                   // is in sorted order as written, because its first key is a prefix of the
                   // second.
                   std::sort(keys.begin(), keys.end());
                   if (keys != want) return "not exactly the trace and its root span added";
                   return "";
                 }});
    c.push_back({"lirndb_trace_span_start",
                 [](Faces& f) {
                   return lirndb_trace_span_start(f.db, f.trace_id.c_str(), f.root_span.c_str(),
                                                  "more", &f.text) == 0;
                 },
                 [](const Faces& f, const Dump& b, const Dump& a) -> std::string {
                   const std::vector<std::string> keys = changed(b, a);
                   if (keys.size() != 1 ||
                       keys[0] != "_traces/" + f.trace_id + "/spans/" + f.answer ||
                       b.count(keys[0]))
                     return "not exactly the span added";
                   return "";
                 }});
    c.push_back({"lirndb_trace_span_end",
                 [](Faces& f) {
                   // Any result from 0 up is a success here, while most other writes must return
                   // exactly 0. The status argument 1 is expected to be stored as "ok".
                   return lirndb_trace_span_end(f.db, f.trace_id.c_str(), f.child_span.c_str(),
                                                1) >= 0;
                 },
                 [](const Faces& f, const Dump& b, const Dump& a) -> std::string {
                   const std::string key = "_traces/" + f.trace_id + "/spans/" + f.child_span;
                   const std::vector<std::string> keys = changed(b, a);
                   if (keys.size() != 1 || keys[0] != key) return "other keys changed";
                   if (a.at(key).find("\"status\":\"ok\"") == std::string::npos)
                     return "the span reads " + a.at(key);
                   return "";
                 }});
    c.push_back({"lirndb_set_compression",
                 [](Faces& f) { return lirndb_set_compression(f.db, 9) == 0; },
                 [](const Faces&, const Dump& b, const Dump& a) {
                   return put_exactly(b, a, "_config/compression", "9");
                 }});
    c.push_back({"lirndb_set_table_index_policy",
                 [](Faces& f) { return lirndb_set_table_index_policy(f.db, "t2", 2) == 0; },
                 [](const Faces& f, const Dump& b, const Dump& a) -> std::string {
                   // The policy does not show among the pairs of a scan, so it is read back
                   // through its getter, and the key space itself must be unchanged.
                   if (lirndb_get_table_index_policy(f.db, "t2") != 2)
                     return "t2's policy is not 2";
                   return same(b, a, "the key space");
                 }});
    return c;
  }();
  return table;
}

// The fixture's database, built once (in the test's own process, before
// any child) and copied into each child's directory: some 50 commits, each
// synced, would take most of a child's time.
struct Template {
  std::string dir;
  Faces ids;  // the trace's ids
  // Stays false unless every step of the build succeeded; both the test and prepare() look at it
  // before relying on the directory.
  bool ok = false;
};

const Template& faces_template() {
  static const Template t = [] {
    Template made;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lirndb_oom_faces_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return made;
    made.dir = std::string(tmpl) + "/db";
    made.ids.db = open_fixture(made.dir, false);
    if (made.ids.db == nullptr) return made;
    made.ok = build(made.ids);
    // The handle is closed whether or not the build succeeded, so that prepare() copies the files
    // of a closed database.
    lirndb_close(made.ids.db);
    made.ids.db = nullptr;
    std::atexit([] {
      std::error_code ec;
      const std::string d = faces_template().dir;
      std::filesystem::remove_all(d.substr(0, d.rfind('/')), ec);
    });
    return made;
  }();
  return t;
}

// One run of one call on a fresh copy of the template. prepare() records the key space and, for a
// read, the answer; call() makes the call under test; check() judges the result against those
// records and then closes the handle. The three depend on each other in that order.
class FaceCase : public Case {
 public:
  explicit FaceCase(const Call& call) : call_(call) {}

  bool prepare(const std::string& dir, std::string* why) override {
    dir_ = dir;
    const Template& t = faces_template();
    // Every file but the lock, which belongs to the process that held it.
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
    for (const auto& e : std::filesystem::directory_iterator(t.dir, ec)) {
      if (e.path().filename() == ".lock") continue;
      std::filesystem::copy(e.path(), dir + "/" + e.path().filename().string(),
                            std::filesystem::copy_options::recursive, ec);
      if (ec) break;
    }
    if (!t.ok || ec) {
      *why = "the fixture could not be built";
      return false;
    }
    // The copied files hold the same trace, so the ids handed out when the template was built are
    // valid in this copy.
    f_.trace_id = t.ids.trace_id;
    f_.root_span = t.ids.root_span;
    f_.child_span = t.ids.child_span;
    f_.db = lirndb_open(dir.c_str());
    // The baseline is read after the open, so anything the open itself might write is not blamed
    // on the call.
    if (f_.db == nullptr || !dump(f_.db, &before_)) {
      *why = "the fixture could not be opened";
      return false;
    }
    if (!call_.effect) {
      // A read: its answer with nothing failing.
      if (!call_.run(f_)) {
        *why = "the read failed unarmed";
        return false;
      }
      // Besides storing the answer, this frees the raw text and resets the fields, so the call
      // under test starts with none left over.
      f_.take();
      expected_ = f_.answer;
      f_.answer.clear();
    }
    return true;
  }

  bool call() override { return call_.run(f_); }

  std::string check(bool succeeded) override {
    if (succeeded) f_.take();
    Dump after;
    if (!dump(f_.db, &after)) return "the key space cannot be read";
    std::string e;
    if (!call_.effect) {
      if (succeeded && f_.answer != expected_)
        return "answered " + f_.answer + ", not " + expected_;
      e = same(before_, after, "a read changed the key space");
      if (!e.empty()) return e;
      if (!call_.run(f_)) return "a later read fails";
      f_.take();
      if (f_.answer != expected_) return "a later read answers " + f_.answer;
    } else {
      // The reported result decides what is expected. A write that reports failure but has left
      // its effect is caught here, just like one that reports success and left only part of it.
      e = succeeded ? call_.effect(f_, before_, after) : same(before_, after, "no effect");
      if (!e.empty()) return e;
    }
    // The graph goes on: a new node is stored and found.
    if (lirndb_graph_add_node(f_.db, kNs, "later", "t", nullptr) != 0)
      return "a later graph write fails";
    size_t len = 0;
    char* t = lirndb_graph_traverse(f_.db, kNs, "later", 0, 0, &len);
    if (t == nullptr) return "a later traversal fails";
    const std::string got = take_text(t, len);
    if (got.find(R"("id":"later")") == std::string::npos) return "a later traversal answers " + got;
    e = handle_works(f_.db);
    if (!e.empty()) return e;
    // Read after the later writes, so it includes the node "later". The reopened database must
    // match this state and not `before_`.
    Dump left;
    if (!dump(f_.db, &left)) return "the key space cannot be read";
    // Closed before the second open, since the directory has a lock file that belongs to the
    // process holding the database.
    lirndb_close(f_.db);
    f_.db = nullptr;
    DatabaseHandle* again = lirndb_open(dir_.c_str());
    if (again == nullptr) return "the reopen failed";
    Dump reopened;
    const bool read = dump(again, &reopened);
    // Closed before the result of the read is looked at, so that the early return below doesn't
    // leave the second handle open.
    lirndb_close(again);
    if (!read) return "the reopened key space cannot be read";
    return same(left, reopened, "after the reopen");
  }

 private:
  const Call& call_;
  std::string dir_;
  Faces f_;
  Dump before_;
  std::string expected_;
};

class FacesOutOfMemory : public testing::TestWithParam<size_t> {};

// Asking for the template here builds it before expect_sound starts, so the children find it
// ready. The lambda makes a new FaceCase each time it is called, and none inherits the state of
// another run.
TEST_P(FacesOutOfMemory, CallIsSound) {
  const Call& c = calls()[GetParam()];
  ASSERT_TRUE(faces_template().ok) << "the fixture could not be built";
  Options opt;
  opt.plain_points = c.points;
  expect_sound(
      c.name, [&c] { return std::make_unique<FaceCase>(c); }, opt);
}

// Disabled until the engine keeps its promise under failed allocations:
// every one of these calls begins and commits a transaction, and the
// engine's begin and commit still crash or hang at some N (issue of the
// storage engine, mended apart). Run with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_UntilTheEngineIsSound, FacesOutOfMemory,
                         testing::Range<size_t>(0, calls().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return test_name_of(calls()[info.param].name);
                         });

}  // namespace
}  // namespace lirndb_test::oom
