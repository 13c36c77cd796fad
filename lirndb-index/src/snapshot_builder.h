// Moving a whole graph into and out of an HnswIndex, for saving it and
// loading it back.
//
// SnapshotBuilder makes a new index from a saved graph, given in the order a
// saved form lists it: node after node (its id, its stored vector as f32, its
// lists of neighbour ids layer 0 first, its level), then the entry point.
// Nothing is re-inserted or normalised: the graph comes back as given.
//  - Dense numbers run 0..n-1 in the order the nodes are given. A later node
//    under an id given before takes the id over (the earlier is superseded).
//  - Once every node is known, each list is translated to dense numbers on
//    the node its id names then; ids of no node, the node itself and repeats
//    are left out, the rest keep their order.
//  - Each node takes, on each layer, the lowest dense number whose list holds
//    it as its protected in-edge, so edge upkeep on the loaded graph keeps it
//    reachable.
//  - The entry point is the node its id names, when there is one.
// Everything the index relies on is checked as it arrives: the dimension and
// node count it can hold, one list per layer, levels, the reserved id, list
// lengths against their storage, the entry point's level, and the memory the
// nodes take against the bytes of the saved form they came from (their lists
// are sized by the index's caps, not by what was saved, so nodes with empty
// lists under large caps must not grow the index without bound). The first
// failure ends the build; the index is handed out only whole, by finish().
//
// Nodes are stored a batch at a time on the process-wide pool while the
// caller goes on with the next batch; lists are translated on the pool.
//
// SnapshotReader hands out a finished index node by node, as a saver writes
// it: every published node once, with its id, level, vector as f32 and lists
// as ids, in breadth-first order over layer 0 from the entry point, then the
// nodes that walk does not reach, in node-map order. A builder given the
// nodes in that order numbers neighbours near each other.
//
// Thread-safety: a builder is used by one thread (its pool work is internal);
// a reader's cursors may run on many threads at once, while no insert runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "lirndb-core/mutex.h"
#include "lirndb-index/src/hnsw.h"

namespace lirndb_index {

class SnapshotBuilder {
 public:
  // Nodes may take kLoadAllowance bytes whatever their saved form, and
  // beyond that at most kLoadFactor times its bytes. A saved index lists
  // close to its caps and takes less than its saved form.
  static constexpr uint64_t kLoadAllowance = uint64_t{64} << 20;
  static constexpr uint64_t kLoadFactor = 32;
  // A node's bytes in the saved form besides its vector and lists (id,
  // counts, level), and the form's bytes besides its nodes.
  static constexpr uint64_t kNodeRecordBytes = 48;
  static constexpr uint64_t kFixedRecordBytes = 128;

  // An index of `dimension` and `config` for `count` nodes.
  SnapshotBuilder(uint64_t dimension, const HnswConfig& config, uint64_t count);
  ~SnapshotBuilder();
  SnapshotBuilder(const SnapshotBuilder&) = delete;
  SnapshotBuilder& operator=(const SnapshotBuilder&) = delete;

  // The first failure, once one happened; every later call fails with it.
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  // Starts the next node: the room for its vector (dimension() floats),
  // filled by the caller before end_node(). Empty on failure.
  std::span<float> begin_node(VectorId id);
  // The node's list on its next layer (layer 0 first), as ids.
  bool add_list(std::span<const VectorId> ids);
  // Ends the node; it must have level + 1 lists.
  bool end_node(uint64_t level);
  // After the last node: the entry point's id and the graph's top layer.
  // The whole index, or the first failure.
  IndexResult<std::shared_ptr<HnswIndex>> finish(std::optional<VectorId> entry, uint64_t max_layer);
  // After a successful finish(): true when some id was given twice.
  bool replaced_ids() const {
    lirndb_core::MutexLock lock(superseded_mu_);
    return !superseded_.empty();
  }

  uint64_t dimension() const { return dimension_; }
  // The most ids a list on layer can hold in the index.
  uint32_t list_storage(uint32_t layer) const;

 private:
  bool fail(std::string text);
  // Hands the nodes of the batch to the pool, after the previous batch.
  bool flush_batch();
  bool wait_batch();
  // Faults in the slots ahead of the caller, after each batch.
  void fault_in_ahead();
  void wait_faults();
  bool translate_lists();

  const uint64_t dimension_;
  const uint64_t count_;
  std::shared_ptr<HnswIndex> index_;
  std::optional<std::string> error_;
  uint64_t per_node_ = 0, per_layer_ = 0;  // bytes nodes take in the index
  uint64_t need_ = 0, have_ = kFixedRecordBytes;

  // The node being given.
  uint64_t next_ = 0;  // its dense number
  VectorId id_ = 0;
  uint64_t lists_ = 0;
  uint64_t record_ = 0;
  std::byte* slot_ = nullptr;  // its slot in the index
  bool open_ = false;

  // Lists wait as given until every node is known, as words: an id below
  // 2^31 is its own word, a larger one 2^31 + its place in large_ids_. A
  // layer-0 list that fits its node's list waits there (NeighborList::stage),
  // so the bulk of the lists takes no memory beyond the index's own. The
  // others (layers 1 and up, and layer-0 lists longer than the index keeps)
  // wait here: per list its first word in words_, in the order given.
  std::vector<uint64_t> list_begin_;
  std::vector<uint32_t> words_;
  std::vector<VectorId> large_ids_;
  // The nodes with a list in words_, in the order given: the first such
  // list and its layer (the node's later lists follow it).
  struct Waiting {
    uint64_t node;
    uint64_t first_list;
    uint64_t first_layer;
  };
  std::vector<Waiting> waiting_;
  VectorId max_id_ = 0;
  // Appends the word of `id` to `out`; false when large_ids_ is full.
  bool encode_id(VectorId id, std::vector<uint32_t>& out);
  // The waiting words of node d's list on layer l, as given: copied into buf
  // (room for storage_layer0()) when the list waits in its node.
  std::span<const uint32_t> waiting_list(uint64_t d, uint32_t l, std::vector<uint32_t>& buf) const;
  std::vector<uint32_t> staged_;  // the words of a list bound for its node

  // Batches: the one being given (nodes [batch_first_, next_)) and the one
  // the pool stores meanwhile. Vectors of 16-bit indexes wait in f32 in
  // their batch until the pool converts them; f32 ones go to their slots.
  struct Batch {
    std::vector<VectorId> ids;
    std::vector<uint32_t> levels;
    std::vector<float> staged;
  };
  // Stores a batch's nodes from dense number `first` on.
  void store_batch(uint64_t first, const Batch& b);

  uint64_t batch_first_ = 0;
  uint64_t batch_capacity_ = 1;
  Batch batches_[2];
  int current_ = 0;  // the batch being given
  tbb::task_group pool_;
  // Slots faulted in ahead of the caller, waited for by finish(). In an
  // arena of their own and at low priority: a caller waiting for its batch
  // never takes a fault-in task on its own thread, and a worker takes a
  // batch's or the inflater's work first.
  tbb::task_arena fault_arena_{tbb::task_arena::automatic, 1, tbb::task_arena::priority::low};
  tbb::task_group faults_;
  uint64_t faulted_to_ = 0;  // slots below are faulted in, or on their way
  bool in_flight_ = false;
  bool reserved_ = false;  // the id map is sized for count_
  std::atomic<bool> pool_failed_{false};
  // Nodes an id given again took over from; filled by the pool's tasks.
  mutable lirndb_core::Mutex superseded_mu_;
  std::vector<InternalId> superseded_ ABSL_GUARDED_BY(superseded_mu_);
};

class SnapshotReader {
 public:
  // Call when no insert runs on `index`; the reader must not outlive it.
  explicit SnapshotReader(const HnswIndex& index);

  const HnswIndex& index() const { return index_; }
  // Published nodes, one per id.
  size_t size() const { return nodes_.size(); }

  // The entry point: its top layer and its node's id (absent when that
  // names no node); nullopt when the index has none.
  struct Entry {
    std::optional<VectorId> id;
    uint64_t level;
  };
  std::optional<Entry> entry() const;

  // One thread's walk over the nodes, with its own buffers.
  class Cursor {
   public:
    explicit Cursor(const SnapshotReader& reader);
    // Moves to node i (below size()).
    void seek(size_t i);
    VectorId id() const;
    uint32_t level() const;
    // dimension() floats, valid until the next call; null when the node
    // holds no vector (a published node always does).
    const float* vector();
    // The ids of the node's list on layer (at most level()), in list order;
    // entries without a published node are left out. Valid until the next
    // call.
    std::span<const VectorId> list(uint32_t layer);

   private:
    const SnapshotReader& reader_;
    const HnswNode* node_ = nullptr;
    std::vector<InternalId> dense_;
    std::vector<VectorId> ids_;
    std::vector<float> wide_;
  };

 private:
  // Puts nodes_ in the order the header describes.
  void order_breadth_first();

  const HnswIndex& index_;
  std::vector<InternalId> nodes_;  // dense numbers, in the order handed out
};

}  // namespace lirndb_index
