#include "lirndb-index/src/snapshot_builder.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace lirndb_index {

namespace {

constexpr uint32_t kLargeIdBit = 0x80000000u;
// Bytes of node slots given between two hand-overs to the pool.
constexpr uint64_t kBatchBytes = uint64_t{8} << 20;
// Batches at the end of the slots that are not faulted in ahead of the
// caller; a few of them cover what a loader holds of the stream ahead of
// its decoding (a window of pieces, input and output).
constexpr uint64_t kUnpopulatedBatches = 4;
// Batches of slots faulted in ahead of the caller at most: 64 MiB, the
// memory any record may take whatever its size.
constexpr uint64_t kFaultAheadBatches = SnapshotBuilder::kLoadAllowance / kBatchBytes;
// The node map is sized in advance for at most this many ids, whatever count
// a caller states; beyond it the map grows.
constexpr uint64_t kReserveIds = uint64_t{1} << 24;
constexpr const char* kOutOfMemory = "Out of memory while rebuilding the index";
// The entry word keeps the top layer in 7 bits.
constexpr uint64_t kMaxTopLayer = 127;

}  // namespace

// ---------------------------------------------------------------------------
// SnapshotBuilder

SnapshotBuilder::SnapshotBuilder(uint64_t dimension, const HnswConfig& config, uint64_t count)
    : dimension_(dimension), count_(count) {
  if (dimension > HnswIndex::kMaxDimension) {
    fail(fmt::format("Invalid snapshot: dimension {} exceeds the index's {}", dimension,
                     HnswIndex::kMaxDimension));
    return;
  }
  if (count >= kMaxDenseCount) {
    fail(
        fmt::format("Invalid snapshot: {} nodes exceed the index's {}", count, kMaxDenseCount - 1));
    return;
  }
  try {
    index_ = std::make_shared<HnswIndex>(dimension, config);
    const HnswIndex& index = *index_;
    const uint64_t elem = index.precision() == Precision::F32 ? 4 : 2;
    per_node_ =
        sizeof(HnswNode) + 4 * NeighborList::words_for(index.storage_layer0()) + elem * dimension;
    per_layer_ = 4 * NeighborList::words_for(index.cap_upper());
    batch_capacity_ = std::max<uint64_t>(1, kBatchBytes / index.node_slab_.slot_bytes());
    staged_.reserve(index.storage_layer0());
  } catch (const std::bad_alloc&) {
    fail(kOutOfMemory);
  }
}

SnapshotBuilder::~SnapshotBuilder() {
  try {
    pool_.wait();
  } catch (...) {  // a failure of the pool's work is of no interest any more
  }
  wait_faults();
}

void SnapshotBuilder::wait_faults() {
  try {
    fault_arena_.execute([&] { faults_.wait(); });
  } catch (...) {  // populating only saves faults: nothing is lost if it failed
  }
}

uint32_t SnapshotBuilder::list_storage(uint32_t layer) const {
  if (!index_) return 0;
  return layer == 0 ? index_->storage_layer0() : index_->cap_upper();
}

bool SnapshotBuilder::fail(std::string text) {
  if (!error_) error_ = std::move(text);
  return false;
}

std::span<float> SnapshotBuilder::begin_node(VectorId id) {
  if (failed()) return {};
  if (open_) {
    fail("Invalid snapshot: a node began before the last one ended");
    return {};
  }
  if (next_ >= count_) {
    fail(fmt::format("Invalid snapshot: more than {} nodes", count_));
    return {};
  }
  open_ = true;
  id_ = id;
  lists_ = 0;
  record_ = kNodeRecordBytes + 4 * dimension_;
  try {
    slot_ = index_->node_slab_.reserve(next_);
    if (slot_ == nullptr) {
      fail(kOutOfMemory);
      return {};
    }
    const auto dim = static_cast<size_t>(dimension_);
    if (index_->precision() == Precision::F32)
      return {reinterpret_cast<float*>(slot_ + index_->vector_offset_), dim};
    std::vector<float>& staged = batches_[current_].staged;
    const size_t at = static_cast<size_t>(next_ - batch_first_) * dim;
    if (staged.size() < at + dim) staged.resize(at + dim);
    return {staged.data() + at, dim};
  } catch (const std::bad_alloc&) {
    fail(kOutOfMemory);
    return {};
  }
}

bool SnapshotBuilder::encode_id(VectorId v, std::vector<uint32_t>& out) {
  if (v < kLargeIdBit) {
    out.push_back(static_cast<uint32_t>(v));
    return true;
  }
  if (large_ids_.size() >= kLargeIdBit - 1) return false;
  out.push_back(kLargeIdBit | static_cast<uint32_t>(large_ids_.size()));
  large_ids_.push_back(v);
  return true;
}

bool SnapshotBuilder::add_list(std::span<const VectorId> ids) {
  if (failed()) return false;
  if (!open_) return fail("Invalid snapshot: a list outside a node");
  try {
    if (lists_ == 0 && ids.size() <= index_->storage_layer0()) {
      // Into the node's own layer-0 list, which the pool's create_node
      // leaves as it is; translate_lists() rewrites it in place.
      staged_.clear();
      for (const VectorId v : ids)
        if (!encode_id(v, staged_)) return fail(kOutOfMemory);
      index_->neighbors(*reinterpret_cast<const HnswNode*>(slot_), 0)
          .stage(staged_.data(), static_cast<uint32_t>(staged_.size()));
    } else {
      if (waiting_.empty() || waiting_.back().node != next_)
        waiting_.push_back({next_, list_begin_.size(), lists_});
      list_begin_.push_back(words_.size());
      for (const VectorId v : ids)
        if (!encode_id(v, words_)) return fail(kOutOfMemory);
    }
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory);
  }
  record_ += 8 + 16 * uint64_t{ids.size()};
  ++lists_;
  return true;
}

bool SnapshotBuilder::end_node(uint64_t level) {
  if (failed()) return false;
  if (!open_) return fail("Invalid snapshot: a node ended that never began");
  open_ = false;
  const uint64_t i = next_;
  if (lists_ != level + 1)
    return fail(fmt::format("Invalid snapshot: node {} has {} neighbour lists for level {}", i,
                            lists_, level));
  if (level > HnswIndex::kMaxLevel)
    return fail(fmt::format("Invalid snapshot: node {} has level {} above {}", i, level,
                            HnswIndex::kMaxLevel));
  if (id_ == kEmptyVectorId)
    return fail(fmt::format("Invalid snapshot: node {} has the reserved id {}", i,
                            vector_id_to_string(id_)));
  have_ += record_;
  need_ += per_node_ + per_layer_ * level;
  if (need_ > kLoadAllowance && need_ / kLoadFactor > have_)
    return fail(fmt::format(
        "Invalid snapshot: its first {} nodes would take {} bytes of lists and vectors, more "
        "than {} times the {} bytes of their record",
        i + 1, need_, kLoadFactor, have_));
  try {
    Batch& b = batches_[current_];
    b.ids.push_back(id_);
    b.levels.push_back(static_cast<uint32_t>(level));
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory);
  }
  max_id_ = std::max(max_id_, id_);
  ++next_;
  return next_ - batch_first_ < batch_capacity_ || flush_batch();
}

bool SnapshotBuilder::wait_batch() {
  if (!in_flight_) return true;
  in_flight_ = false;
  try {
    pool_.wait();
  } catch (const std::bad_alloc&) {
    pool_failed_ = true;
  }
  if (pool_failed_) return fail(kOutOfMemory);
  return true;
}

bool SnapshotBuilder::flush_batch() {
  if (next_ == batch_first_) return true;
  if (!wait_batch()) return false;
  if (!reserved_) {
    // A whole batch has arrived: the stated count is taken seriously now.
    reserved_ = true;
    try {
      index_->nodes_.reserve(static_cast<size_t>(std::min(count_, kReserveIds)));
    } catch (const std::bad_alloc&) {
      return fail(kOutOfMemory);
    }
  }
  const uint64_t first = batch_first_;
  const Batch& b = batches_[current_];
  current_ ^= 1;
  batches_[current_].ids.clear();
  batches_[current_].levels.clear();
  batch_first_ = next_;
  in_flight_ = true;
  pool_.run([this, first, &b] { store_batch(first, b); });
  fault_in_ahead();
  return true;
}

void SnapshotBuilder::fault_in_ahead() {
  // A fresh page costs the kernel a zeroing, on whichever thread touches it
  // first: about as much as inflating its bytes. The slots from the batch
  // after the next one on, up to kFaultAheadBatches ahead of the caller,
  // are faulted in on the pool, a batch a task, oldest first, whenever a
  // thread is free of other work, so that the caller rarely takes a fault
  // itself (and when it reaches slots first, it takes only those). No
  // further: the stated count is not yet backed by nodes. The last
  // kUnpopulatedBatches are faulted in by the writes themselves: a loader
  // frees its buffers of the stream's end as it reads them, and memory taken
  // for the index before that would be held beside them.
  const uint64_t tail = kUnpopulatedBatches * batch_capacity_;
  const uint64_t stop = std::min(count_ > tail ? count_ - tail : 0,
                                 batch_first_ + kFaultAheadBatches * batch_capacity_);
  const uint64_t from = std::max(faulted_to_, batch_first_ + batch_capacity_);
  if (from >= stop) return;
  faulted_to_ = stop;
  fault_arena_.execute([&] {
    for (uint64_t at = from; at < stop; at += batch_capacity_) {
      const uint64_t n = std::min(batch_capacity_, stop - at);
      faults_.run([this, at, n] { index_->node_slab_.populate(at, n); });
    }
  });
}

void SnapshotBuilder::store_batch(uint64_t first, const Batch& b) {
  HnswIndex& index = *index_;
  const auto dim = static_cast<size_t>(dimension_);
  try {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, b.ids.size(), 64),
                        [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t k = r.begin(); k < r.end(); ++k) {
                            const auto dense = static_cast<InternalId>(first + k);
                            std::byte* slot = index.node_slab_.reserve(dense);
                            if (slot == nullptr) {
                              pool_failed_ = true;
                              return;
                            }
                            if (!b.staged.empty()) {
                              auto* bits = reinterpret_cast<uint16_t*>(slot + index.vector_offset_);
                              const float* v = b.staged.data() + k * dim;
                              if (index.precision() == Precision::F16) {
                                f32_to_f16_array(v, bits, dim);
                              } else {
                                f32_to_bf16_array(v, bits, dim);
                              }
                            }
                            // The vector is in its slot by now (f32 records are
                            // decoded straight into it).
                            reinterpret_cast<HnswNode*>(slot)->tail_norm =
                                HnswIndex::stored_tail_norm(slot + index.vector_offset_,
                                                            index.precision(), dim);
                            if (!index.create_node(dense, b.ids[k], b.levels[k]).ok()) {
                              pool_failed_ = true;
                              return;
                            }
                          }
                        });
    });
    std::vector<InternalId> lost;
    index.nodes_.assign_all_if_later(b.ids, static_cast<InternalId>(first), &lost);
    if (!lost.empty()) {
      lirndb_core::MutexLock lock(superseded_mu_);
      superseded_.insert(superseded_.end(), lost.begin(), lost.end());
    }
  } catch (const std::bad_alloc&) {
    pool_failed_ = true;
  }
}

std::span<const uint32_t> SnapshotBuilder::waiting_list(uint64_t d, uint32_t l,
                                                        std::vector<uint32_t>& buf) const {
  const auto w = std::lower_bound(waiting_.begin(), waiting_.end(), d,
                                  [](const Waiting& x, uint64_t node) { return x.node < node; });
  if (w == waiting_.end() || w->node != d || l < w->first_layer) {
    const HnswNode* n = index_->node(static_cast<InternalId>(d));
    return {buf.data(), index_->neighbors(*n, 0).staged(buf.data())};
  }
  const uint64_t list = w->first_list + (l - w->first_layer);
  const uint64_t end = list + 1 < list_begin_.size() ? list_begin_[list + 1] : words_.size();
  return {words_.data() + list_begin_[list], static_cast<size_t>(end - list_begin_[list])};
}

bool SnapshotBuilder::translate_lists() {
  HnswIndex& index = *index_;
  const uint64_t n = count_;
  // Every node is stored by now: its record holds its id and level.
  auto node = [&](uint64_t d) { return index.node(static_cast<InternalId>(d)); };
  // Ids below 2^31 that are all at most a few times n are looked up in a
  // table instead of the map. Later nodes overwrite earlier ones, as in the
  // map.
  const bool repeats = replaced_ids();
  std::vector<InternalId> table;
  if (max_id_ < kLargeIdBit && max_id_ < 4 * n + 1024) {
    table.assign(static_cast<size_t>(max_id_) + 1, kNoInternalId);
    auto fill = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from; i < to; ++i)
        table[static_cast<size_t>(node(i)->id)] = static_cast<InternalId>(i);
    };
    if (repeats) {
      fill(0, n);  // in order, so that the later of two nodes of an id wins
    } else {
      // Distinct ids: no two writes meet. A record each, read at its slot.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1 << 12),
                          [&](const tbb::blocked_range<uint64_t>& r) { fill(r.begin(), r.end()); });
      });
    }
  }
  auto find = [&](VectorId id) -> InternalId {
    if (!table.empty()) return id < table.size() ? table[static_cast<size_t>(id)] : kNoInternalId;
    return index.nodes_.find_settled(id).value_or(kNoInternalId);
  };
  auto lookup = [&](uint32_t word) -> InternalId {
    if ((word & kLargeIdBit) != 0) return find(large_ids_[word & ~kLargeIdBit]);
    return find(word);
  };
  // Node d's list on layer l, translated on the node its id names now (its
  // owner): ids of no node, the owner itself and repeats left out. The
  // look-ups come first, with no branch between them that depends on what
  // they read: each misses the cache at random (the table is ids, the
  // lists in saved order), and so the misses of a list overlap.
  auto translate = [&](uint64_t d, uint32_t l, InternalId owner, std::vector<uint32_t>& buf,
                       std::vector<InternalId>& out) {
    const std::span<const uint32_t> words = waiting_list(d, l, buf);
    out.resize(words.size());
    for (size_t i = 0; i < words.size(); ++i) out[i] = lookup(words[i]);
    size_t kept = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      const InternalId t = out[i];
      if (t == kNoInternalId || t == owner) continue;
      if (std::find(out.begin(), out.begin() + static_cast<ptrdiff_t>(kept), t) !=
          out.begin() + static_cast<ptrdiff_t>(kept))
        continue;
      out[kept++] = t;
    }
    out.resize(kept);
  };
  auto capacity = [&](uint32_t l) { return l == 0 ? index.storage_layer0() : index.cap_upper(); };

  // The first list (in the order given) longer than its storage, as
  // node * 32 + layer (levels stay below 32).
  static_assert(HnswIndex::kMaxLevel < 32);
  constexpr uint64_t kNone = ~uint64_t{0};
  std::atomic<uint64_t> too_long{kNone};
  // Layer 0's protected in-edges are gathered here first, 4 bytes a node
  // that stay in cache, rather than on each target's own list, a line of
  // memory of its own for each of the ~M0 entries of every list; one pass in
  // node order then hands them to the lists.
  const auto parent0 = std::make_unique<std::atomic<InternalId>[]>(static_cast<size_t>(n));
  auto offer_parent0 = [&](InternalId t, InternalId owner) {
    InternalId seen = parent0[t].load(std::memory_order_relaxed);
    while (owner < seen &&
           !parent0[t].compare_exchange_weak(seen, owner, std::memory_order_relaxed)) {
    }
  };
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1 << 14),
                      [&](const tbb::blocked_range<uint64_t>& range) {
                        for (uint64_t d = range.begin(); d < range.end(); ++d)
                          parent0[d].store(kNoInternalId, std::memory_order_relaxed);
                      });
  });
  constexpr uint64_t kAhead = 4;
  const size_t ahead_bytes =
      std::min<size_t>(index.node_slab_.slot_bytes(),
                       sizeof(HnswNode) + 4 * NeighborList::words_for(index.storage_layer0()));
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& range) {
          std::vector<uint32_t> buf(index.storage_layer0());
          std::vector<InternalId> dense;
          for (uint64_t d = range.begin(); d < range.end(); ++d) {
            // The record and layer-0 list of a node a few ahead: the walk
            // reads them in dense order, a fresh stretch of memory each.
            if (const std::byte* ahead = index.node_slab_.find(d + kAhead))
              for (size_t at = 0; at < ahead_bytes; at += 64) __builtin_prefetch(ahead + at);
            // A node whose id a later node took over gives its lists to that
            // one, which then replaces them with its own: only their lengths
            // count, and its own lists stay empty.
            const HnswNode* self = node(d);
            // With no id given twice every node owns its id.
            const InternalId owner = repeats ? find(self->id) : static_cast<InternalId>(d);
            const bool current = owner == d;
            const HnswNode* o = node(owner);
            for (uint32_t l = 0; l <= self->level && l <= o->level; ++l) {
              translate(d, l, owner, buf, dense);
              if (dense.size() > capacity(l)) {
                const uint64_t at = d * 32 + l;
                uint64_t seen = too_long.load(std::memory_order_relaxed);
                while (at < seen && !too_long.compare_exchange_weak(seen, at)) {
                }
                break;
              }
              if (!current) continue;
              if (l == 0)
                for (const InternalId t : dense) __builtin_prefetch(&parent0[t]);
              NeighborList::Writer writer(index.neighbors(*o, l));
              writer.assign(dense.data(), dense.size());
              // Each node's protected in-edge on each layer: the lowest
              // dense number whose list holds it.
              if (l == 0) {
                for (const InternalId t : dense) offer_parent0(t, owner);
                continue;
              }
              for (const InternalId t : dense) {
                const HnswNode* target = node(t);
                if (target->level >= l) index.neighbors(*target, l).lower_parent(owner);
              }
            }
            if (!current) index.neighbors(*self, 0).unstage();
          }
        });
  });
  if (too_long.load() == kNone) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1 << 12),
                        [&](const tbb::blocked_range<uint64_t>& range) {
                          for (uint64_t d = range.begin(); d < range.end(); ++d) {
                            const InternalId p = parent0[d].load(std::memory_order_relaxed);
                            if (p != kNoInternalId) index.neighbors(*node(d), 0).lower_parent(p);
                          }
                        });
    });
  }
  if (const uint64_t at = too_long.load(); at != kNone) {
    // That list waits in words_ still: one that fits its node's list is
    // never longer than it once translated.
    const uint64_t d = at / 32;
    const auto l = static_cast<uint32_t>(at % 32);
    std::vector<uint32_t> buf(index.storage_layer0());
    std::vector<InternalId> dense;
    translate(d, l, find(node(d)->id), buf, dense);
    return fail(fmt::format("Invalid snapshot: node {} lists {} neighbours on layer {}, at most {}",
                            d, dense.size(), l, capacity(l)));
  }
  return true;
}

IndexResult<std::shared_ptr<HnswIndex>> SnapshotBuilder::finish(std::optional<VectorId> entry,
                                                                uint64_t max_layer) {
  try {
    if (!failed() && (open_ || next_ != count_))
      fail(fmt::format("Invalid snapshot: {} of {} nodes given", next_, count_));
    if (!failed()) flush_batch();
    if (!failed()) wait_batch();
    if (!failed() && !index_) fail("Invalid snapshot: the index was handed out already");
    if (failed()) return IndexError{error()};
    HnswIndex& index = *index_;
    {
      lirndb_core::MutexLock lock(superseded_mu_);  // the pool is done: uncontended
      for (const InternalId d : superseded_)
        if (std::byte* slot = index.node_slab_.find(d))
          reinterpret_cast<HnswNode*>(slot)->state.fetch_or(HnswNode::kSuperseded,
                                                            std::memory_order_acq_rel);
    }
    index.next_dense_id_.store(count_, std::memory_order_release);
    index.next_vector_slot_.store(count_, std::memory_order_release);
    index.node_extent_.store(count_, std::memory_order_release);

    if (max_layer > kMaxTopLayer)
      return IndexError{
          fmt::format("Invalid snapshot: top layer {} exceeds {}", max_layer, kMaxTopLayer)};
    std::optional<InternalId> entry_dense;
    if (entry) {
      entry_dense = index.nodes_.find(*entry);
      const uint32_t level = entry_dense ? index.node(*entry_dense)->level : 0;
      if (entry_dense && level != max_layer)
        return IndexError{
            fmt::format("Invalid snapshot: entry point level {} disagrees with top layer {}", level,
                        max_layer)};
    } else if (max_layer != 0) {
      return IndexError{
          fmt::format("Invalid snapshot: top layer {} without an entry point", max_layer)};
    }
    if (!translate_lists()) return IndexError{error()};
    if (entry_dense) index.raise_entry_point(*entry_dense, static_cast<uint32_t>(max_layer));
    wait_faults();  // done, or left with slots the caller's writes faulted in already
    return std::move(index_);
  } catch (const std::bad_alloc&) {
    fail(kOutOfMemory);
    return IndexError{error()};
  }
}

// ---------------------------------------------------------------------------
// SnapshotReader

SnapshotReader::SnapshotReader(const HnswIndex& index)
    : index_(index), nodes_(index.nodes_.dense_snapshot()) {
  // Telling which are published reads a node record each, at random, so
  // that runs on the pool.
  std::vector<uint8_t> published(nodes_.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes_.size(), size_t{1} << 14),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i < r.end(); ++i)
                          published[i] = index.node(nodes_[i]) != nullptr;
                      });
  });
  size_t kept = 0;
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (published[i]) nodes_[kept++] = nodes_[i];
  nodes_.resize(kept);
  order_breadth_first();
}

void SnapshotReader::order_breadth_first() {
  // A loaded index numbers its nodes in the order they are saved, and a
  // node's number is its place in memory. Numbered in node-map order those
  // places are spread at random, so each node a search visits is a fresh
  // stretch of memory; numbered in breadth-first order, neighbours lie near
  // each other. At a million nodes the same graph searched 1.4 to 1.9 times
  // faster so, with the same results.
  const auto e = index_.entry_point();
  const uint64_t extent = index_.node_extent();
  if (!e || nodes_.size() < 2 || e->dense >= extent) return;
  // The walk, in its order. Superseded nodes are walked through (they keep
  // the graph connected) but are not saved.
  std::vector<uint8_t> reached(extent, 0);
  std::vector<InternalId> queue{e->dense};
  queue.reserve(nodes_.size());
  reached[e->dense] = 1;
  std::vector<InternalId> list(std::max(index_.storage_layer0(), index_.cap_upper()));
  for (size_t head = 0; head < queue.size(); ++head) {
    const HnswNode* n = index_.node(queue[head]);
    if (n == nullptr) continue;
    const uint32_t count = index_.neighbors(*n, 0).read(list.data());
    for (uint32_t i = 0; i < count; ++i) {
      const InternalId d = list[i];
      if (d >= extent || reached[d]) continue;
      reached[d] = 1;
      queue.push_back(d);
    }
  }
  // The walk's saved nodes in its order, then those it does not reach, in
  // node-map order. `saved` marks the nodes handed out (one per id).
  std::vector<uint8_t> saved(extent, 0);
  for (InternalId d : nodes_) saved[d] = 1;
  std::vector<InternalId> ordered;
  ordered.reserve(nodes_.size());
  for (InternalId d : queue)
    if (saved[d]) ordered.push_back(d);
  for (InternalId d : nodes_)
    if (!reached[d]) ordered.push_back(d);
  nodes_.swap(ordered);
}

std::optional<SnapshotReader::Entry> SnapshotReader::entry() const {
  const auto e = index_.entry_point();
  if (!e) return std::nullopt;
  return Entry{index_.dense_to_node_id(e->dense), e->level};
}

SnapshotReader::Cursor::Cursor(const SnapshotReader& reader)
    : reader_(reader),
      dense_(std::max(reader.index_.storage_layer0(), reader.index_.cap_upper())),
      ids_(dense_.size()) {}

void SnapshotReader::Cursor::seek(size_t i) {
  node_ = reader_.index_.node(reader_.nodes_[i]);
}

VectorId SnapshotReader::Cursor::id() const {
  return node_->id;
}

uint32_t SnapshotReader::Cursor::level() const {
  return node_->level;
}

const float* SnapshotReader::Cursor::vector() {
  const HnswIndex& index = reader_.index_;
  if (index.dimension() == 0 || index.vector_data(node_->vector_slot) == nullptr) return nullptr;
  if (index.precision() != Precision::F32) wide_.resize(static_cast<size_t>(index.dimension()));
  return index.node_f32(*node_, wide_.data());
}

std::span<const VectorId> SnapshotReader::Cursor::list(uint32_t layer) {
  const HnswIndex& index = reader_.index_;
  const uint32_t count = index.neighbors(*node_, layer).read(dense_.data());
  size_t kept = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (const HnswNode* t = index.node(dense_[i])) ids_[kept++] = t->id;
  return {ids_.data(), kept};
}

}  // namespace lirndb_index
