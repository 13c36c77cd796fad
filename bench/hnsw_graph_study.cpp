// How our graphs and hnswlib's join the clusters of a data set, and where
// their searches go astray, on the graphs of the scale benchmark
// (hnsw_scale_support.h: the same data sets, build paths and configuration).
// Nothing here is timed: run it niced on spare cores. Each wanted graph is
// built (or loaded) once, its recall@10 printed at every ef of a ladder, and
// then each study that a switch asks for:
//   - the graphs' shape: layer-0 out-degree, nodes nobody links to on layer
//     0, for ours the nodes reachable from the entry point, and on a set with
//     clusters, per layer, the share of edges between clusters, the fewest
//     edges leading into one cluster, and the rows linked to none (or at most
//     half) of their own cluster;
//   - the misses: queries by true neighbours found and, on a set with
//     clusters, where each descent leaves the query's cluster (also wider
//     than the search's, and from base rows looking for their own cluster);
//   - the in-edges of rows from their own nearest rows;
//   - the rows a search for themselves does not find;
//   - the true neighbours each of our graphs misses beside those hnswlib's
//     misses, each group described in both graphs.
//
// The switches are listed in kUsage (run with --help).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/hnsw_scale_support.h"
#include "bench/vector_bench.h"
#include "lirndb-index/src/hnsw.h"
#include "tests/index/support/hnsw_peer.h"

namespace {

using namespace lirndb_bench::scale;
using lirndb_bench::env_size;

const std::string kUsage =
    std::string(R"(usage: bench_hnsw_graph_study [--help]
How the scale benchmark's graphs join the clusters and where their searches
go astray; untimed. Environment (the data and the graphs as the benchmark's):
)") +
    kDataAndGraphSwitches +
    R"(  LIRNDB_BENCH_LEVEL_MULTIPLIER  our graphs' level multiplier instead of the
                         tool's 1/ln 32
  LIRNDB_BENCH_EFS       the efs the recall of each graph is printed at, a
                         comma-separated ascending list (default
                         16,24,32,48,64,96,128,192,256,384,500)
The studies:
  LIRNDB_BENCH_GRAPH     non-zero: each graph's layer-0 out-degree, nodes
                         nobody links to on layer 0 and, for ours, nodes
                         reachable from the entry point; on a set with
                         clusters, per layer the share of edges between
                         clusters, the fewest edges leading into one, and
                         the rows linked to none (or at most half) of
                         their own cluster
  LIRNDB_BENCH_FAILURES  an ef: queries by true neighbours found and, on a
                         set with clusters, where each descent leaves the
                         query's cluster
  LIRNDB_BENCH_UPPER_WIDTH   with FAILURES: our descent again that wide on
                         every layer above 0
  LIRNDB_BENCH_DESCENT_ROWS  with FAILURES: that many base rows, spread over
                         the set, descending to their own clusters
  LIRNDB_BENCH_NEAR_IN   a count: that many rows spread over the set, by how
                         many of their own 10 nearest rows link to them on
                         layer 0
  LIRNDB_BENCH_SELF      an ef: every SELF_STRIDE-th row searched for itself,
                         the rows not found counted, by fifths of the
                         insertion
  LIRNDB_BENCH_SELF_STRIDE   the stride of SELF (default 1)
  LIRNDB_BENCH_MISSED    an ef: the true neighbours each of our graphs misses
                         there beside those hnswlib's misses (it needs
                         "hnswlib"), each group described in both graphs:
                         layer-0 in-degree, in-edges from the row's own 10
                         nearest rows, out-degree, a protected in-edge, when
                         it was inserted
)";

// Where a descent leaves the query's cluster (a labelled set only): per
// layer, the queries whose nearest node after that layer lies in the
// cluster of the query's true nearest row, over all queries and over those
// that end with no true neighbour at all.
struct Descent {
  static constexpr uint32_t kLayers = 17;
  uint64_t queries = 0, missed = 0;
  uint64_t right[kLayers] = {}, right_missed[kLayers] = {}, seen[kLayers] = {},
           seen_missed[kLayers] = {};
  bool layer_right[kLayers] = {}, layer_seen[kLayers] = {};
  std::map<uint32_t, uint32_t> missed_by_cluster;  // clusters of the queries with no hit
  void begin() { std::fill(std::begin(layer_seen), std::end(layer_seen), false); }
  uint32_t cluster = 0;
  void note(const Data& d, size_t query, uint32_t layer, uint64_t nearest_row) {
    if (d.labels.empty() || layer >= kLayers || nearest_row >= d.n) return;
    cluster = d.labels[*d.truth[query].begin()];
    layer_seen[layer] = true;
    layer_right[layer] = d.labels[nearest_row] == d.labels[*d.truth[query].begin()];
  }
  void end(size_t hits) {
    ++queries;
    missed += hits == 0;
    if (hits == 0) ++missed_by_cluster[cluster];
    for (uint32_t l = 0; l < kLayers; ++l) {
      if (!layer_seen[l]) continue;
      ++seen[l];
      right[l] += layer_right[l];
      if (hits == 0) {
        ++seen_missed[l];
        right_missed[l] += layer_right[l];
      }
    }
  }
  void print(const char* name, size_t ef) const {
    if (queries == 0) return;
    std::printf("descent %s at ef %zu: %lu of %lu queries with no hit; in the cluster after layer",
                name, ef, missed, queries);
    for (uint32_t l = kLayers; l-- > 0;)
      if (seen[l] != 0)
        std::printf(" %u: %lu/%lu (no-hit %lu/%lu)", l, right[l], seen[l], right_missed[l],
                    seen_missed[l]);
    if (missed <= 20) {  // a few regions missed, or misses everywhere
      std::printf("; no-hit queries by cluster:");
      for (const auto& [c, count] : missed_by_cluster) std::printf(" %u:%u", c, count);
    }
    std::printf("\n");
  }
};

// How a graph joins the clusters of a labelled set, layer by layer: the
// share of edges between two clusters, and the cluster with the fewest edges
// coming in from other clusters (a region a search can hardly enter).
// edges(layer, visit) calls visit(from row, to row) for every edge of layer.
struct LayerJoin {
  uint64_t edges = 0, across = 0;
  std::vector<uint64_t> into;  // per cluster: edges from other clusters
};
template <class Edges>
void describe_joins(const char* name, const Data& d, uint32_t top, Edges&& edges) {
  if (d.labels.empty()) return;
  const uint32_t clusters = *std::max_element(d.labels.begin(), d.labels.end()) + 1;
  // Per row, its out-edges on the layer and those into its own cluster: a
  // search that reaches a row linked only outside its cluster is led away
  // from the cluster it has just found.
  std::vector<uint16_t> out(d.n), home(d.n);
  for (uint32_t l = 0; l <= top; ++l) {
    LayerJoin j;
    j.into.assign(clusters, 0);
    std::fill(out.begin(), out.end(), 0);
    std::fill(home.begin(), home.end(), 0);
    edges(l, [&](uint64_t from, uint64_t to) {
      if (from >= d.n || to >= d.n) return;
      ++j.edges;
      ++out[from];
      if (d.labels[from] != d.labels[to]) {
        ++j.across;
        ++j.into[d.labels[to]];
      } else {
        ++home[from];
      }
    });
    if (j.edges == 0) break;
    uint64_t none_home = 0, half_home = 0;
    for (uint64_t r = 0; r < d.n; ++r) {
      if (out[r] == 0) continue;
      none_home += home[r] == 0;
      half_home += 2 * home[r] <= out[r];
    }
    const auto fewest = std::min_element(j.into.begin(), j.into.end());
    std::printf(
        "joins %s layer %u: %lu edges, %.4f between clusters, fewest into one cluster %lu "
        "(cluster %ld); rows with no out-edge into their own cluster %lu, at most half %lu\n",
        name, l, j.edges, static_cast<double>(j.across) / static_cast<double>(j.edges), *fewest,
        static_cast<long>(fewest - j.into.begin()), none_home, half_home);
  }
}

void describe_our_joins(const char* name, const HnswIndex& index, const Data& d) {
  const lirndb_index::HnswIndexPeer raw(index);
  const auto entry = raw.entry_point();
  const uint64_t n = index.node_extent();
  std::vector<lirndb_index::InternalId> buf(std::max(raw.storage_layer0(), raw.cap_upper()));
  describe_joins(name, d, entry ? entry->level : 0, [&](uint32_t l, auto&& visit) {
    for (uint64_t dn = 0; dn < n; ++dn) {
      const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
      if (nd == nullptr || nd->level < l) continue;
      const uint32_t c = raw.neighbors(*nd, l).read(buf.data());
      for (uint32_t i = 0; i < c; ++i)
        if (const auto* to = raw.node(buf[i])) visit(static_cast<uint64_t>(nd->id), to->id);
    }
  });
}

void describe_peer_joins(const hnswlib::HierarchicalNSW<float>& h, const Data& d) {
  describe_joins("hnswlib", d, static_cast<uint32_t>(h.maxlevel_), [&](uint32_t l, auto&& visit) {
    for (size_t i = 0; i < h.cur_element_count; ++i) {
      const auto id = static_cast<hnswlib::tableint>(i);
      if (h.element_levels_[i] < static_cast<int>(l)) continue;
      auto* list = l == 0 ? h.get_linklist0(id) : h.get_linklist(id, static_cast<int>(l));
      const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
      for (uint32_t j = 0, c = h.getListCount(list); j < c; ++j)
        visit(h.getExternalLabel(id), h.getExternalLabel(ids[j]));
    }
  });
}

// Layer-0 shape of one of our graphs.
void describe_graph(const char* name, const HnswIndex& index) {
  const lirndb_index::HnswIndexPeer raw(index);
  const uint64_t n = index.node_extent();
  std::vector<uint32_t> in_degree(n, 0), ids(raw.storage_layer0());
  std::map<uint32_t, uint64_t> by_degree;
  uint64_t sum = 0, over_cap = 0;
  for (uint64_t dn = 0; dn < n; ++dn) {
    const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
    if (nd == nullptr) continue;
    const uint32_t c = raw.neighbors(*nd, 0).read(ids.data());
    sum += c;
    over_cap += c > raw.cap_layer0();
    ++by_degree[std::min<uint32_t>(c, raw.cap_layer0())];
    for (uint32_t i = 0; i < c; ++i)
      if (ids[i] < n) ++in_degree[ids[i]];
  }
  const uint64_t no_in = static_cast<uint64_t>(std::count(in_degree.begin(), in_degree.end(), 0u));
  uint64_t below4 = 0, below8 = 0, below16 = 0;
  for (const auto& [deg, count] : by_degree) {
    below4 += deg < 4 ? count : 0;
    below8 += deg < 8 ? count : 0;
    below16 += deg < 16 ? count : 0;
  }
  const auto report = raw.diagnose_connectivity();
  std::printf(
      "graph %s: layer-0 out-degree mean %.2f, below 4: %lu, below 8: %lu, below 16: %lu, over "
      "the cap: %lu; no in-edge: %lu; reachable %lu of %lu\n",
      name, static_cast<double>(sum) / static_cast<double>(std::max<uint64_t>(n, 1)), below4,
      below8, below16, over_cap, no_in, report.reachable, report.total);
}

// Layer-0 shape of hnswlib's graph, in the same terms.
void describe_peer_graph(const hnswlib::HierarchicalNSW<float>& index) {
  const size_t n = index.cur_element_count;
  std::vector<uint32_t> in_degree(n, 0);
  uint64_t sum = 0, below4 = 0, below8 = 0, below16 = 0;
  for (size_t i = 0; i < n; ++i) {
    auto* list = index.get_linklist0(static_cast<hnswlib::tableint>(i));
    const uint32_t c = index.getListCount(list);
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    sum += c;
    below4 += c < 4;
    below8 += c < 8;
    below16 += c < 16;
    for (uint32_t j = 0; j < c; ++j)
      if (ids[j] < n) ++in_degree[ids[j]];
  }
  const uint64_t no_in = static_cast<uint64_t>(std::count(in_degree.begin(), in_degree.end(), 0u));
  std::printf(
      "graph hnswlib: layer-0 out-degree mean %.2f, below 4: %lu, below 8: %lu, below 16: %lu; "
      "no in-edge: %lu\n",
      static_cast<double>(sum) / static_cast<double>(std::max<size_t>(n, 1)), below4, below8,
      below16, no_in);
}

// The layer-0 graph in row numbers (LIRNDB_BENCH_MISSED): each row's
// out-list, its in-degree and, for ours, the row that keeps a protected edge
// to it (kNone when none does, and always for hnswlib).
struct RowGraph {
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::vector<uint32_t>> out;
  std::vector<uint32_t> in, parent;
  void count_in() {
    in.assign(out.size(), 0);
    for (const auto& list : out)
      for (uint32_t r : list) ++in[r];
  }
  bool links(uint32_t from, uint32_t to) const {
    return std::find(out[from].begin(), out[from].end(), to) != out[from].end();
  }
};

RowGraph our_rows(const HnswIndex& index, size_t n) {
  const lirndb_index::HnswIndexPeer raw(index);
  RowGraph g;
  g.out.resize(n);
  g.parent.assign(n, RowGraph::kNone);
  std::vector<lirndb_index::InternalId> buf(raw.storage_layer0());
  for (uint64_t dn = 0, extent = index.node_extent(); dn < extent; ++dn) {
    const auto* nd = raw.node(static_cast<lirndb_index::InternalId>(dn));
    if (nd == nullptr || !nd->current() || static_cast<uint64_t>(nd->id) >= n) continue;
    const auto row = static_cast<uint32_t>(nd->id);
    const auto list = raw.neighbors(*nd, 0);
    const uint32_t c = list.read(buf.data());
    for (uint32_t i = 0; i < c; ++i)
      if (const auto* to = raw.node(buf[i]); to != nullptr && static_cast<uint64_t>(to->id) < n)
        g.out[row].push_back(static_cast<uint32_t>(to->id));
    if (const auto* p = raw.node(list.parent()); p != nullptr && static_cast<uint64_t>(p->id) < n)
      g.parent[row] = static_cast<uint32_t>(p->id);
  }
  g.count_in();
  return g;
}

RowGraph peer_rows(const hnswlib::HierarchicalNSW<float>& h, size_t n) {
  RowGraph g;
  g.out.resize(n);
  g.parent.assign(n, RowGraph::kNone);
  for (size_t i = 0; i < h.cur_element_count; ++i) {
    const size_t row = h.getExternalLabel(static_cast<hnswlib::tableint>(i));
    auto* list = h.get_linklist0(static_cast<hnswlib::tableint>(i));
    const auto* ids = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (uint32_t j = 0, c = h.getListCount(list); j < c; ++j)
      g.out[row].push_back(static_cast<uint32_t>(h.getExternalLabel(ids[j])));
  }
  g.count_in();
  return g;
}

// Each query's reported rows at ef.
std::vector<std::vector<uint32_t>> found_ours(HnswIndex& index, const Data& d, size_t ef) {
  index.set_ef_search(ef);
  std::vector<std::vector<uint32_t>> out(d.nq);
  for (size_t i = 0; i < d.nq; ++i)
    if (auto hits = index.search(std::span<const float>(d.query(i), kDim), kK); hits.ok())
      for (const auto& h : *hits) out[i].push_back(static_cast<uint32_t>(h.id));
  return out;
}

std::vector<std::vector<uint32_t>> found_peer(Peer& p, const Data& d, size_t ef) {
  p.index->setEf(ef);
  std::vector<std::vector<uint32_t>> out(d.nq);
  std::vector<float> q(kDim);
  for (size_t i = 0; i < d.nq; ++i) {
    std::copy(d.query(i), d.query(i) + kDim, q.begin());
    normalise(q);
    for (auto pq = p.index->searchKnn(q.data(), kK); !pq.empty(); pq.pop())
      out[i].push_back(static_cast<uint32_t>(pq.top().second));
  }
  return out;
}

// The exact kK nearest other rows of each of `rows`, on `threads`.
std::map<uint32_t, std::vector<uint32_t>> nearest_rows(const Data& d,
                                                       const std::vector<uint32_t>& rows,
                                                       size_t threads) {
  std::vector<uint32_t> near(rows.size() * kK);
  parallel_rows(rows.size(), threads, 1, [&](size_t i) {
    nearest_of(d, &d.unit[size_t{rows[i]} * kDim], rows[i], &near[i * kK]);
  });
  std::map<uint32_t, std::vector<uint32_t>> out;
  for (size_t i = 0; i < rows.size(); ++i)
    out[rows[i]].assign(near.begin() + static_cast<ptrdiff_t>(i * kK),
                        near.begin() + static_cast<ptrdiff_t>((i + 1) * kK));
  return out;
}

// One group of rows described in one graph: layer-0 in-degree, in-edges from
// the row's own kK nearest rows, out-degree, a protected in-edge (ours), and
// when the row was inserted (fifths of the insertion; batch b of the build
// inserted rows b * batch on into a graph that held those before).
void describe_rows(const char* group, const char* graph_name, const std::vector<uint32_t>& rows,
                   const RowGraph& g, const std::map<uint32_t, std::vector<uint32_t>>& near,
                   size_t n, size_t batch) {
  if (rows.empty()) return;
  double in_sum = 0, near_sum = 0, out_sum = 0;
  size_t in_low = 0, near_none = 0, near_one = 0, with_parent = 0, parent_near = 0,
         first_batches = 0;
  size_t fifth[5] = {};
  for (uint32_t r : rows) {
    in_sum += g.in[r];
    in_low += g.in[r] <= 2;
    out_sum += static_cast<double>(g.out[r].size());
    size_t from_near = 0;
    for (uint32_t s : near.at(r)) from_near += g.links(s, r);
    near_sum += static_cast<double>(from_near);
    near_none += from_near == 0;
    near_one += from_near <= 1;
    if (g.parent[r] != RowGraph::kNone) {
      ++with_parent;
      const auto& nr = near.at(r);
      parent_near += std::find(nr.begin(), nr.end(), g.parent[r]) != nr.end();
    }
    ++fifth[std::min<size_t>(4, r * 5 / n)];
    first_batches += r < 10 * batch;
  }
  const double k = static_cast<double>(rows.size());
  std::printf(
      "missed-rows %-22s in %-7s: %zu rows; in-degree mean %.1f, <=2: %zu; in-edges from its %zu "
      "nearest mean %.2f, none: %zu, <=1: %zu; out-degree mean %.1f; protected in-edge %zu (from a "
      "nearest %zu); inserted by fifths %zu/%zu/%zu/%zu/%zu, in the first 10 batches %zu\n",
      group, graph_name, rows.size(), in_sum / k, in_low, kK, near_sum / k, near_none, near_one,
      out_sum / k, with_parent, parent_near, fifth[0], fifth[1], fifth[2], fifth[3], fifth[4],
      first_batches);
}

// LIRNDB_BENCH_MISSED: the true neighbours one graph misses at ef, beside
// the other's, each group described in both graphs; a sample of true
// neighbours both find is the baseline.
void describe_missed(const char* name, const RowGraph& ours,
                     const std::vector<std::vector<uint32_t>>& ours_found, const RowGraph& peer,
                     const std::vector<std::vector<uint32_t>>& peer_found, const Data& d, size_t ef,
                     size_t batch, size_t threads) {
  std::vector<uint32_t> missed_ours, missed_peer, missed_both, found_both;
  size_t pairs_ours = 0, pairs_peer = 0, pairs_both = 0;
  for (size_t i = 0; i < d.nq; ++i) {
    for (VectorId t : d.truth[i]) {
      const auto r = static_cast<uint32_t>(t);
      const bool o =
          std::find(ours_found[i].begin(), ours_found[i].end(), r) != ours_found[i].end();
      const bool p =
          std::find(peer_found[i].begin(), peer_found[i].end(), r) != peer_found[i].end();
      if (!o) ++pairs_ours, missed_ours.push_back(r);
      if (!p) ++pairs_peer, missed_peer.push_back(r);
      if (!o && !p) ++pairs_both, missed_both.push_back(r);
      if (o && p && i % 5 == 0 && (found_both.size() < 400)) found_both.push_back(r);
    }
  }
  for (auto* v : {&missed_ours, &missed_peer, &missed_both, &found_both}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<uint32_t> all = missed_ours;
  all.insert(all.end(), missed_peer.begin(), missed_peer.end());
  all.insert(all.end(), found_both.begin(), found_both.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const auto near = nearest_rows(d, all, threads);
  std::printf("missed at ef %zu: %s %zu (query, row) pairs, hnswlib %zu, both %zu\n", ef, name,
              pairs_ours, pairs_peer, pairs_both);
  const std::string by_ours = std::string("missed by ") + name;
  for (const auto& [group, rows] :
       {std::pair<std::string, const std::vector<uint32_t>*>{by_ours, &missed_ours},
        {"missed by hnswlib", &missed_peer},
        {"missed by both", &missed_both},
        {"found by both (sample)", &found_both}}) {
    describe_rows(group.c_str(), name, *rows, ours, near, d.n, batch);
    describe_rows(group.c_str(), "hnswlib", *rows, peer, near, d.n, batch);
  }
  std::fflush(stdout);
}

// LIRNDB_BENCH_SELF (an ef): every LIRNDB_BENCH_SELF_STRIDE-th base row
// (default 1) searched for itself at that ef on `threads`, counting the
// rows not among their own kK results: a node the search cannot reach is
// lost to every query that needs it, and this counts such nodes over the
// whole set instead of through 1,000 queries.
template <class Search>
size_t self_misses(const Data& d, size_t stride, size_t threads, Search&& search) {
  std::atomic<size_t> missed{0};
  std::atomic<size_t> fifth[5] = {};
  parallel_rows(d.n, threads, stride, [&](size_t row) {
    if (!search(row)) {
      missed.fetch_add(1, std::memory_order_relaxed);
      fifth[std::min<size_t>(4, row * 5 / d.n)].fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::printf("  self-missed rows by fifths of the insertion: %zu/%zu/%zu/%zu/%zu\n",
              fifth[0].load(), fifth[1].load(), fifth[2].load(), fifth[3].load(), fifth[4].load());
  return missed.load();
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = usage_status(argc, argv, kUsage); status >= 0) return status;
  const auto [n, nq, threads, batch] = sizes_from_env();
  const bool graph = env_size("LIRNDB_BENCH_GRAPH", 0) != 0;
  const std::array<bool, 4> want = wanted_paths();
  const auto& names = kPathNames;

  std::printf(
      "study: %zu x %zu cosine Gaussian mixture, %zu held-out queries, M %zu, ef_construction %zu, "
      "%zu build threads, batches of %zu\n",
      n, kDim, nq, kM, kEfConstruction, threads, batch);
  std::fflush(stdout);
  const Data d = load_data(n, nq, threads);
  HnswConfig config = our_config();
  // Another level draw, for study.
  if (const char* e = std::getenv("LIRNDB_BENCH_LEVEL_MULTIPLIER"))
    config.level_multiplier = std::strtof(e, nullptr);
  const char* graphs_env = std::getenv("LIRNDB_BENCH_GRAPHS");
  const GraphSource source{d, config, threads, batch, graphs_env ? graphs_env : ""};

  Graphs graphs;
  auto& ours = graphs.ours;
  Peer& peer = graphs.peer;
  const bool made = make_graphs(want, source, graphs, [&](size_t p, const Made&) {
    if (p < 2 && graph) {
      describe_graph(names[p], *ours[p]);
      describe_our_joins(names[p], *ours[p], d);
    }
    if (p == kPeer && graph) {
      describe_peer_graph(*peer.index);
      describe_peer_joins(*peer.index, d);
    }
    std::fflush(stdout);
  });
  if (!made) return 1;
  for (size_t ef : ladder_from_env()) {
    std::printf("ef %zu:", ef);
    for (size_t p = 0; p < 4; ++p)
      if (want[p])
        std::printf(" %s recall %.4f |", names[p],
                    (is_ours(p) ? pass_ours(*ours[p], d, ef) : pass_peer(peer, d, ef)).recall);
    std::printf("\n");
    std::fflush(stdout);
  }
  if (const size_t ef = env_size("LIRNDB_BENCH_FAILURES", 0); ef != 0) {
    // How the misses spread over the queries: a graph that cannot reach a
    // region loses whole queries, one that is merely narrow loses a few
    // neighbours of many.
    for (size_t p = 0; p < 4; ++p) {
      if (!want[p]) continue;
      size_t hist[kK + 1] = {};
      std::vector<float> q(kDim);
      for (size_t i = 0; i < d.nq; ++i) {
        size_t hit = 0;
        if (is_ours(p)) {
          ours[p]->set_ef_search(ef);
          auto hits = ours[p]->search(std::span<const float>(d.query(i), kDim), kK);
          for (const auto& h : *hits) hit += d.truth[i].count(h.id);
        } else {
          peer.index->setEf(ef);
          std::copy(d.query(i), d.query(i) + kDim, q.begin());
          normalise(q);
          for (auto pq = peer.index->searchKnn(q.data(), kK); !pq.empty(); pq.pop())
            hit += d.truth[i].count(pq.top().second);
        }
        ++hist[hit];
      }
      std::printf("misses at ef %zu, %s: queries by hits of %zu:", ef, names[p], kK);
      for (size_t h = 0; h <= kK; ++h) std::printf(" %zu:%zu", h, hist[h]);
      std::printf("\n");
      if (!d.labels.empty()) {
        Descent trace;
        if (is_ours(p)) {
          (void)count_ours(*ours[p], d, ef, &trace);
        } else {
          (void)count_peer(peer, d, ef, &trace);
        }
        trace.print(names[p], ef);
        // LIRNDB_BENCH_UPPER_WIDTH: our descent again with that width on
        // every layer above 0.
        if (const size_t w = env_size("LIRNDB_BENCH_UPPER_WIDTH", 0); w != 0 && is_ours(p)) {
          Descent wide;
          const Count c = count_ours(*ours[p], d, ef, &wide, w);
          std::printf("width %zu above layer 0 (recall %.4f): ", w, c.recall);
          wide.print(names[p], ef);
        }
        // LIRNDB_BENCH_DESCENT_ROWS: the descent of that many base rows,
        // spread over the set, each looking for its own cluster: a measure
        // of how well the upper layers lead into every cluster, with far
        // less spread than the held-out queries give.
        if (const size_t rows = std::min(env_size("LIRNDB_BENCH_DESCENT_ROWS", 0), d.n)) {
          Data probe;
          probe.n = d.n;
          probe.nq = rows;
          probe.labels = d.labels;
          for (size_t r = 0; r < rows; ++r) {
            const size_t row = r * (d.n / rows);
            probe.queries.insert(probe.queries.end(), d.base.begin() + row * kDim,
                                 d.base.begin() + (row + 1) * kDim);
            probe.truth.push_back({static_cast<VectorId>(row)});
          }
          Descent rows_trace;
          if (is_ours(p)) {
            (void)count_ours(*ours[p], probe, kK, &rows_trace);
          } else {
            (void)count_peer(peer, probe, kK, &rows_trace);
          }
          std::printf("base rows: ");
          rows_trace.print(names[p], kK);
        }
      }
    }
    std::fflush(stdout);
  }
  if (const size_t sample = env_size("LIRNDB_BENCH_NEAR_IN", 0); sample != 0) {
    // How well each graph links rows from their own neighbourhood: of
    // `sample` rows spread over the set, the in-edges on layer 0 from each
    // row's kK nearest rows.
    std::vector<uint32_t> rows;
    for (size_t r = 0; r < sample; ++r) rows.push_back(static_cast<uint32_t>(r * (d.n / sample)));
    const auto near = nearest_rows(d, rows, threads);
    for (size_t p = 0; p < 4; ++p) {
      if (!want[p]) continue;
      const RowGraph g = is_ours(p) ? our_rows(*ours[p], d.n) : peer_rows(*peer.index, d.n);
      size_t hist[kK + 1] = {};
      double sum = 0;
      for (uint32_t r : rows) {
        size_t from_near = 0;
        for (uint32_t s : near.at(r)) from_near += g.links(s, r);
        ++hist[from_near];
        sum += static_cast<double>(from_near);
      }
      std::printf("near-in %s: mean %.3f, rows by in-edges from their %zu nearest:", names[p],
                  sum / static_cast<double>(rows.size()), kK);
      for (size_t h = 0; h <= kK; ++h) std::printf(" %zu:%zu", h, hist[h]);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  if (const size_t ef = env_size("LIRNDB_BENCH_SELF", 0); ef != 0) {
    const size_t stride = std::max<size_t>(1, env_size("LIRNDB_BENCH_SELF_STRIDE", 1));
    for (size_t p = 0; p < 4; ++p) {
      if (!want[p]) continue;
      size_t missed = 0;
      if (is_ours(p)) {
        ours[p]->set_ef_search(ef);
        missed = self_misses(d, stride, threads, [&](size_t row) {
          auto hits = ours[p]->search(std::span<const float>(&d.base[row * kDim], kDim), kK);
          if (!hits.ok()) return false;
          for (const auto& h : *hits)
            if (h.id == row) return true;
          return false;
        });
      } else {
        peer.index->setEf(ef);
        missed = self_misses(d, stride, threads, [&](size_t row) {
          for (auto pq = peer.index->searchKnn(&d.unit[row * kDim], kK); !pq.empty(); pq.pop())
            if (pq.top().second == row) return true;
          return false;
        });
      }
      std::printf("self %s at ef %zu: %zu of %zu rows not found\n", names[p], ef, missed,
                  (d.n + stride - 1) / stride);
    }
    std::fflush(stdout);
  }
  if (const size_t ef = env_size("LIRNDB_BENCH_MISSED", 0); ef != 0 && want[kPeer]) {
    // The true neighbours each of our graphs misses, beside hnswlib's.
    const RowGraph peer_graph = peer_rows(*peer.index, d.n);
    const auto peer_found = found_peer(peer, d, ef);
    for (size_t p = 0; p < kPeer; ++p) {
      if (!want[p]) continue;
      describe_missed(names[p], our_rows(*ours[p], d.n), found_ours(*ours[p], d, ef), peer_graph,
                      peer_found, d, ef, p == 0 ? d.n : batch, threads);
    }
  }
  return 0;
}
