// load_index: a snapshot file decoded straight into a new index while it is
// inflated on a thread of its own.
//
// The direct path takes only records a saver writes: gzip, version 1, at
// least one node, one dimension of at most kDirectMaxDimension for every
// vector, one list per layer up to a level the index holds, lists no longer
// than their storage, distinct valid ids, within the load allowance, a sound
// entry point and a whole member. Anything else makes it step aside, and the
// whole-record path (read_snapshot_file, index_from_snapshot) reads the file
// again and decides, so every error and every result is that path's.
//
// Nodes are stored a batch at a time on the pool, dense numbers in file
// order, while the next bytes inflate. List entries are kept as 32-bit words
// until every id is known: an id below 2^31 is its own word, a larger one
// 2^31 + its place among the large ids. Then every node's lists are
// translated to dense numbers on the pool (ids of no node, the node itself
// and repeats left out) and each node takes, on each layer, the lowest dense
// number whose list holds it as its protected in-edge: what a walk of the
// lists in dense order gives.
#include <fcntl.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/inflating_source.h"
#include "lirndb-tools/src/io/regular_file.h"

namespace lirndb_tools {

namespace idx = lirndb_index;

namespace {

// Larger vectors go through the whole-record path, which reads them in slices.
constexpr uint64_t kDirectMaxDimension = uint64_t{1} << 20;
constexpr uint32_t kLargeIdBit = 0x80000000u;
// Bytes of vectors gathered before a batch of nodes is stored.
constexpr size_t kBatchBytes = size_t{8} << 20;

class DirectLoad {
 public:
  explicit DirectLoad(ByteSource& src) : r_(src) {}

  // The index, or null when the file is for the whole-record path.
  std::shared_ptr<idx::HnswIndex> run(InflatingSource& src);

 private:
  bool read_node(uint64_t i);
  bool store_batch();
  bool translate_lists();
  bool within_allowance() const { return !(need_ > kLoadAllowance && need_ / kLoadFactor > have_); }

  RecordReader r_;
  SnapshotConfig config_;
  uint64_t count_ = 0;
  std::shared_ptr<idx::HnswIndex> index_;
  uint64_t dim_ = 0;
  uint64_t per_node_ = 0, per_layer_ = 0;
  uint64_t need_ = 0, have_ = 128;  // as index_from_snapshot counts them

  // Per node, in file order.
  std::vector<idx::VectorId> ids_;
  std::vector<uint32_t> levels_;
  std::vector<uint64_t> first_list_;  // index into list_begin_ of layer 0
  // Per list, in file order; then every list's words.
  std::vector<uint64_t> list_begin_;
  std::vector<uint32_t> words_;
  std::vector<u128> large_ids_;
  std::vector<u128> list_buf_;
  absl::flat_hash_map<u128, idx::InternalId, IdHash> dense_of_;

  // The batch waiting to be stored: nodes [batch_first_, batch_first_ + n).
  uint64_t batch_first_ = 0;
  size_t batch_capacity_ = 0;
  std::vector<float> batch_vectors_;
  size_t batch_size_ = 0;
};

bool DirectLoad::read_node(uint64_t i) {
  u128 id;
  uint64_t values;
  if (!r_.u128v(&id) || !r_.u64(&values)) return false;
  if (i == 0) {
    // The dimension comes last in the record: the first vector's length
    // stands for it until then, and must equal it.
    if (values == 0 || values > kDirectMaxDimension) return false;
    dim_ = values;
    index_ = std::make_shared<idx::HnswIndex>(dim_, index_config_of(config_));
    const idx::HnswIndex& index = *index_;
    const uint64_t elem = index.precision() == idx::Precision::F32 ? 4 : 2;
    per_node_ = sizeof(idx::HnswNode) + 4 * idx::NeighborList::words_for(index.storage_layer0()) +
                elem * dim_;
    per_layer_ = 4 * idx::NeighborList::words_for(index.cap_upper());
    batch_capacity_ = std::max<size_t>(1, kBatchBytes / (dim_ * sizeof(float)));
    batch_vectors_.resize(batch_capacity_ * dim_);
  } else if (values != dim_) {
    return false;
  }
  if (!r_.bytes(batch_vectors_.data() + batch_size_ * dim_, dim_ * sizeof(float))) return false;
  uint64_t layers;
  if (!r_.u64(&layers) || layers == 0 || layers > idx::HnswIndex::kMaxLevel + 1) return false;
  first_list_.push_back(list_begin_.size());
  uint64_t record = 48 + 4 * dim_;
  for (uint64_t l = 0; l < layers; ++l) {
    uint64_t m;
    if (!r_.u64(&m) || m > count_) return false;
    if (m > (l == 0 ? index_->storage_layer0() : index_->cap_upper())) return false;
    list_buf_.resize(m);
    if (!r_.bytes(list_buf_.data(), m * sizeof(u128))) return false;
    list_begin_.push_back(words_.size());
    for (const u128 v : list_buf_) {
      if (v < kLargeIdBit) {
        words_.push_back(static_cast<uint32_t>(v));
      } else {
        if (large_ids_.size() >= kLargeIdBit - 1) return false;
        words_.push_back(kLargeIdBit | static_cast<uint32_t>(large_ids_.size()));
        large_ids_.push_back(v);
      }
    }
    record += 8 + 16 * m;
  }
  uint64_t level;
  if (!r_.u64(&level) || level + 1 != layers) return false;
  if (id == idx::kEmptyVectorId) return false;
  if (!dense_of_.try_emplace(id, static_cast<idx::InternalId>(i)).second) return false;
  ids_.push_back(id);
  levels_.push_back(static_cast<uint32_t>(level));
  have_ += record;
  need_ += per_node_ + per_layer_ * level;
  if (!within_allowance()) return false;
  return ++batch_size_ < batch_capacity_ || store_batch();
}

bool DirectLoad::store_batch() {
  idx::HnswIndex& index = *index_;
  for (size_t k = 0; k < batch_size_; ++k) {
    auto dense = index.allocate_dense_id();
    if (!dense.ok() || *dense != batch_first_ + k) return false;
  }
  std::atomic<bool> failed{false};
  const idx::Precision precision = index.precision();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, batch_size_, 64),
        [&](const tbb::blocked_range<size_t>& range) {
          try {
            for (size_t k = range.begin(); k < range.end(); ++k) {
              const uint64_t i = batch_first_ + k;
              const auto dense = static_cast<idx::InternalId>(i);
              const float* v = batch_vectors_.data() + k * dim_;
              if (!index
                       .store_vector(dense, idx::QuantizedVector::from_f32(
                                                std::vector<float>(v, v + dim_), precision))
                       .ok() ||
                  !index.store_internal_node(dense, ids_[i], levels_[i]).ok()) {
                failed = true;
                return;
              }
              index.map_node(ids_[i], dense);
            }
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        });
  });
  batch_first_ += batch_size_;
  batch_size_ = 0;
  return !failed;
}

bool DirectLoad::translate_lists() {
  idx::HnswIndex& index = *index_;
  const uint64_t n = count_;
  // Ids below 2^31 that are all at most a few times n are looked up in a
  // table instead of the map.
  idx::VectorId max_id = 0;
  for (const idx::VectorId id : ids_) max_id = std::max(max_id, id);
  std::vector<idx::InternalId> table;
  if (max_id < kLargeIdBit && max_id < 4 * n + 1024) {
    table.assign(static_cast<size_t>(max_id) + 1, idx::kNoInternalId);
    for (uint64_t i = 0; i < n; ++i)
      table[static_cast<size_t>(ids_[i])] = static_cast<idx::InternalId>(i);
  }
  auto lookup = [&](uint32_t word) -> idx::InternalId {
    if (!table.empty()) {
      if ((word & kLargeIdBit) != 0 || word >= table.size()) return idx::kNoInternalId;
      return table[word];
    }
    const u128 id = (word & kLargeIdBit) != 0 ? large_ids_[word & ~kLargeIdBit] : u128{word};
    const auto it = dense_of_.find(id);
    return it == dense_of_.end() ? idx::kNoInternalId : it->second;
  };
  // Lowest owner per (node, layer): layer 0 of node d at d, its layer l >= 1
  // at n + upper_first[d] + l - 1.
  std::vector<uint64_t> upper_first(n + 1, 0);
  for (uint64_t d = 0; d < n; ++d) upper_first[d + 1] = upper_first[d] + levels_[d];
  std::vector<std::atomic<idx::InternalId>> lowest(n + upper_first[n]);
  for (auto& w : lowest) w.store(idx::kNoInternalId, std::memory_order_relaxed);
  auto lowest_of = [&](uint64_t d, uint32_t l) -> std::atomic<idx::InternalId>& {
    return l == 0 ? lowest[d] : lowest[n + upper_first[d] + l - 1];
  };
  std::atomic<bool> failed{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& range) {
          std::vector<idx::InternalId> dense;
          for (uint64_t d = range.begin(); d < range.end(); ++d) {
            const idx::HnswNode* owner = index.node(static_cast<idx::InternalId>(d));
            if (owner == nullptr) {
              failed = true;
              return;
            }
            for (uint32_t l = 0; l <= levels_[d]; ++l) {
              const uint64_t list = first_list_[d] + l;
              const uint64_t begin = list_begin_[list];
              const uint64_t end =
                  list + 1 < list_begin_.size() ? list_begin_[list + 1] : words_.size();
              dense.clear();
              for (uint64_t w = begin; w < end; ++w) {
                const idx::InternalId t = lookup(words_[w]);
                if (t == idx::kNoInternalId || t == d) continue;
                if (std::find(dense.begin(), dense.end(), t) != dense.end()) continue;
                dense.push_back(t);
              }
              idx::NeighborList::Writer writer(index.neighbors(*owner, l));
              writer.assign(dense.data(), dense.size());
              const auto self = static_cast<idx::InternalId>(d);
              for (const idx::InternalId t : dense) {
                if (levels_[t] < l) continue;
                auto& slot = lowest_of(t, l);
                idx::InternalId seen = slot.load(std::memory_order_relaxed);
                while (self < seen &&
                       !slot.compare_exchange_weak(seen, self, std::memory_order_relaxed)) {
                }
              }
            }
          }
        });
  });
  if (failed) return false;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(
        tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& range) {
          for (uint64_t d = range.begin(); d < range.end(); ++d) {
            const idx::HnswNode* t = index.node(static_cast<idx::InternalId>(d));
            for (uint32_t l = 0; l <= levels_[d]; ++l) {
              const idx::InternalId p = lowest_of(d, l).load(std::memory_order_relaxed);
              if (p != idx::kNoInternalId) index.neighbors(*t, l).adopt_parent(p);
            }
          }
        });
  });
  return true;
}

std::shared_ptr<idx::HnswIndex> DirectLoad::run(InflatingSource& src) {
  uint32_t version;
  if (!r_.u32(&version) || version != kSnapshotFormatVersion || !decode_config(r_, &config_) ||
      !r_.u64(&count_)) {
    return nullptr;
  }
  if (count_ == 0 || count_ >= idx::kMaxDenseCount) return nullptr;
  const size_t reserve = static_cast<size_t>(std::min<uint64_t>(count_, uint64_t{1} << 24));
  ids_.reserve(reserve);
  levels_.reserve(reserve);
  first_list_.reserve(reserve);
  list_begin_.reserve(reserve);
  dense_of_.reserve(reserve);
  for (uint64_t i = 0; i < count_; ++i)
    if (!read_node(i)) return nullptr;
  if (batch_size_ > 0 && !store_batch()) return nullptr;

  bool has_entry;
  u128 entry = 0;
  uint64_t max_layer, dimension, secs;
  uint32_t nanos;
  if (!r_.tag(&has_entry) || (has_entry && !r_.u128v(&entry)) || !r_.u64(&max_layer) ||
      !r_.u64(&dimension) || !r_.u64(&secs) || !r_.u32(&nanos)) {
    return nullptr;
  }
  const uint64_t carry = nanos / 1'000'000'000u;
  if (secs > std::numeric_limits<uint64_t>::max() - carry ||
      secs + carry > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return nullptr;
  }
  std::string err;
  if (!src.finish(&err)) return nullptr;
  if (max_layer > kSnapshotMaxLevel || dimension != dim_) return nullptr;
  std::optional<idx::InternalId> entry_dense;
  if (has_entry) {
    if (const auto it = dense_of_.find(entry); it != dense_of_.end()) {
      if (levels_[it->second] != max_layer) return nullptr;
      entry_dense = it->second;
    }
  } else if (max_layer != 0) {
    return nullptr;
  }
  if (!translate_lists()) return nullptr;
  if (entry_dense) index_->raise_entry_point(*entry_dense, static_cast<uint32_t>(max_layer));
  return std::move(index_);
}

// The index of a file the direct path takes, else null.
std::shared_ptr<idx::HnswIndex> load_direct(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened.ok()) return nullptr;
  lirndb_core::Fd fd(*opened);
  if (!starts_with_gzip_magic(fd.get())) return nullptr;
  try {
    InflatingSource src(fd.get());
    DirectLoad load(src);
    return load.run(src);
  } catch (const std::exception&) {
    return nullptr;  // out of memory, or no thread to inflate on
  }
}

}  // namespace

std::variant<std::shared_ptr<idx::HnswIndex>, std::string> load_index(
    const std::filesystem::path& path) {
  if (auto index = load_direct(path)) return index;
  auto read = read_snapshot_file(path);
  if (read.index() == 1) return std::get<1>(std::move(read));
  auto built = index_from_snapshot(std::get<0>(std::move(read)));
  if (built.index() == 1) return "Failed to load index: " + std::get<1>(built);
  return built;
}

}  // namespace lirndb_tools
