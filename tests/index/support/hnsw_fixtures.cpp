/*
 * Fills an index from a flat row-major array, scores its approximate search against the exact one,
 * and looks for broken edges in the stored graph. The two graph checks read nodes and neighbour
 * lists through raw(), address nodes by dense ids below dense_count(), and return their findings
 * as text, so an empty string is the passing result. graph_faults follows the edges of all layers
 * as one graph, while layer_faults walks each layer alone and also compares parent links with the
 * parents' own lists.
 */
#include "index/support/hnsw_fixtures.h"
#include "index/support/hnsw_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>

#include <fmt/format.h>

namespace lirndb_index::testing {

void insert_all(HnswIndex& index, const std::vector<float>& data, size_t dim) {
  const size_t n = data.size() / dim;
  for (size_t i = 0; i < n; ++i) {
    auto st = index.insert(i, row(data, dim, i));
    // A fatal assertion returns from this function only, so after a failed insert the caller goes
    // on with a partly filled index unless it checks for the failure itself.
    ASSERT_TRUE(st.ok()) << st.error();
  }
}

double recall_at_k(const HnswIndex& index, const std::vector<float>& queries, size_t dim,
                   size_t k) {
  const size_t nq = queries.size() / dim;
  size_t hit = 0, total = 0;
  for (size_t i = 0; i < nq; ++i) {
    const auto q = row(queries, dim, i);
    auto truth = index.search_exact_f64(q, k);
    auto got = index.search(q, k);
    EXPECT_TRUE(truth.ok() && got.ok());
    // The EXPECT above records a failure but does not stop, so this return keeps the code below
    // from dereferencing a failed result.
    if (!truth.ok() || !got.ok()) return 0.0;
    std::set<VectorId> want;
    for (const auto& h : *truth) want.insert(h.id);
    for (const auto& h : *got) hit += want.count(h.id);
    // The divisor is what the exact search returned, not k, so an index of 3 vectors can still
    // score 1.0 at k = 10. Hits are pooled over the queries: 9 of 10 and 10 of 10 give 19 / 20 =
    // 0.95.
    total += truth->size();
  }
  return total == 0 ? 1.0 : static_cast<double>(hit) / static_cast<double>(total);
}

std::string graph_faults(const HnswIndex& index) {
  std::string faults;
  auto fault = [&](const std::string& f) {
    if (faults.size() < 2000) faults += f + "\n";
  };
  const uint64_t n = raw(index).dense_count();
  // One slot more than the larger bound, so a list that runs one entry past it still has room and
  // can be reported.
  std::vector<InternalId> buf(std::max(raw(index).storage_layer0(), raw(index).cap_upper()) + 1);
  for (uint64_t d = 0; d < n; ++d) {
    const HnswNode* node = raw(index).node(static_cast<InternalId>(d));
    if (node == nullptr) continue;
    for (uint32_t l = 0; l <= node->level; ++l) {
      const uint32_t count = raw(index).neighbors(*node, l).read(buf.data());
      const uint32_t bound = l == 0 ? raw(index).storage_layer0() : raw(index).cap_upper();
      if (count > bound) fault(fmt::format("node {} layer {} holds {} > {}", d, l, count, bound));
      std::set<InternalId> seen;
      for (uint32_t i = 0; i < count; ++i) {
        if (buf[i] == d) fault(fmt::format("node {} layer {} holds itself", d, l));
        if (!seen.insert(buf[i]).second)
          fault(fmt::format("node {} layer {} holds {} twice", d, l, buf[i]));
        // A node has lists on layers 0 to its level, so an edge on layer 2 to a node of level 1
        // would lead to a node without a list there.
        const HnswNode* other = raw(index).node(buf[i]);
        if (other == nullptr)
          fault(fmt::format("node {} layer {} holds missing {}", d, l, buf[i]));
        else if (other->level < l)
          fault(fmt::format("node {} layer {} holds {} of level {}", d, l, buf[i], other->level));
      }
    }
  }
  const auto entry = raw(index).entry_point();
  if (!entry) {
    if (n > 0) fault("no entry point");
    return faults;
  }
  std::vector<bool> reached(n, false);
  std::deque<InternalId> queue{entry->dense};
  reached[entry->dense] = true;
  while (!queue.empty()) {
    const HnswNode* node = raw(index).node(queue.front());
    queue.pop_front();
    if (node == nullptr) continue;
    for (uint32_t l = 0; l <= node->level; ++l) {
      const uint32_t count = raw(index).neighbors(*node, l).read(buf.data());
      for (uint32_t i = 0; i < count; ++i) {
        // Marking on entry to the queue puts each id in it at most once, which ends the walk on
        // cycles. The range test keeps a bad id from indexing past the bit vector.
        if (buf[i] < n && !reached[buf[i]]) {
          reached[buf[i]] = true;
          queue.push_back(buf[i]);
        }
      }
    }
  }
  size_t missing = 0;
  // Superseded nodes are never reported, so only current ones must be found.
  for (uint64_t d = 0; d < n; ++d) {
    const HnswNode* node = raw(index).node(static_cast<InternalId>(d));
    missing += node != nullptr && !node->superseded() && !reached[d];
  }
  if (missing > 0) fault(fmt::format("{} nodes unreachable from the entry point", missing));
  return faults;
}

std::string layer_faults(const HnswIndex& index) {
  const auto entry = raw(index).entry_point();
  const uint64_t n = raw(index).dense_count();
  if (!entry) return n > 0 ? "no entry point" : "";
  std::string faults;
  std::vector<InternalId> buf(std::max(raw(index).storage_layer0(), raw(index).cap_upper()));
  for (uint32_t l = 0; l <= entry->level; ++l) {
    std::vector<bool> reached(n, false);
    std::vector<InternalId> queue{entry->dense};
    reached[entry->dense] = true;
    for (size_t head = 0; head < queue.size(); ++head) {
      const uint32_t count =
          raw(index).neighbors(*raw(index).node(queue[head]), l).read(buf.data());
      for (uint32_t i = 0; i < count; ++i) {
        const HnswNode* next = raw(index).node(buf[i]);
        // Past the entry, only existing nodes that reach layer l are queued, which lets the loop
        // dereference node(queue[head]) without a test.
        if (next == nullptr || next->level < l || reached[buf[i]]) continue;
        reached[buf[i]] = true;
        queue.push_back(buf[i]);
      }
    }
    size_t missed = 0, orphans = 0, dropped = 0;
    for (uint64_t d = 0; d < n; ++d) {
      const HnswNode* node = raw(index).node(static_cast<InternalId>(d));
      if (node == nullptr || node->level < l) continue;
      // Unlike graph_faults, this counts superseded nodes as well.
      missed += !reached[d];
      const InternalId parent = raw(index).neighbors(*node, l).parent();
      const HnswNode* p = parent == kNoInternalId ? nullptr : raw(index).node(parent);
      if (p == nullptr) {
        ++orphans;
      } else {
        // The level test comes first so that contains() is not asked of a layer the parent does
        // not reach.
        dropped +=
            p->level < l || !raw(index).neighbors(*p, l).contains(static_cast<InternalId>(d));
      }
    }
    // One node without a parent is accepted per layer, but the printed number includes it: "3
    // without a parent" means two too many.
    if (missed > 0 || orphans > 1 || dropped > 0)
      faults += fmt::format("layer {}: {} unreachable, {} without a parent, {} dropped by it\n", l,
                            missed, orphans, dropped);
  }
  return faults;
}

}  // namespace lirndb_index::testing
