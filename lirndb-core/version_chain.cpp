#include "lirndb-core/version_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace lirndb_core {

Version::Ptr Version::make(std::optional<std::string_view> value, uint64_t txn_id) {
  const size_t n = value.has_value() ? value->size() : 0;
  void* block = ::operator new(sizeof(Version) + n);
  Version* v = new (block) Version(txn_id, value.has_value() ? n : kTombstone);
  if (n != 0) std::memcpy(v + 1, value->data(), n);
  return Ptr(v);
}

void Version::Deleter::operator()(Version* v) const {
  v->~Version();
  ::operator delete(v);
}

namespace {

void free_version(void* p) {
  Version::Deleter{}(static_cast<Version*>(p));
}

}  // namespace

// The committed versions older than the newest, ascending by commit_ts: a
// header, then `capacity` slots of which the first `count` are published.
// Slots below count never change; a writer fills slot count, then raises
// count with a release store.
class BinarySearchChain::Older {
 public:
  static Older* make(size_t capacity) {
    void* block = ::operator new(sizeof(Older) + capacity * sizeof(Slot));
    Older* o = new (block) Older(capacity);
    for (size_t i = 0; i < capacity; ++i) new (&o->slots()[i]) Slot(nullptr);
    return o;
  }
  // The array only; its versions have owners of their own.
  static void free(void* p) {
    Older* o = static_cast<Older*>(p);
    o->~Older();
    ::operator delete(o);
  }

  size_t capacity() const { return capacity_; }
  size_t count() const { return count_.load(std::memory_order_acquire); }
  Version* at(size_t i) const { return slots()[i].load(std::memory_order_relaxed); }
  void set(size_t i, Version* v) { slots()[i].store(v, std::memory_order_relaxed); }
  void publish(size_t count) { count_.store(count, std::memory_order_release); }
  // Index of the first of the first n versions with commit_ts >= ts.
  size_t lower_bound(size_t n, uint64_t ts) const {
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (at(mid)->commit_ts < ts) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

 private:
  using Slot = std::atomic<Version*>;
  explicit Older(size_t capacity) : capacity_(capacity) {}
  Slot* slots() { return reinterpret_cast<Slot*>(this + 1); }
  const Slot* slots() const { return reinterpret_cast<const Slot*>(this + 1); }

  const size_t capacity_;
  std::atomic<size_t> count_{0};
};

BinarySearchChain::~BinarySearchChain() {
  if (Version* n = newest_.load(std::memory_order_relaxed)) free_version(n);
  if (Older* o = older_.load(std::memory_order_relaxed)) {
    for (size_t i = 0, n = o->count(); i < n; ++i) free_version(o->at(i));
    Older::free(o);
  }
}

size_t BinarySearchChain::count_at_or_above(uint64_t ts) const {
  const Version* n = newest_.load(std::memory_order_acquire);
  if (n == nullptr || n->commit_ts < ts) return 0;
  const Older* o = older_.load(std::memory_order_acquire);
  if (o == nullptr) return 1;
  const size_t count = o->count();
  return 1 + (count - o->lower_bound(count, ts));
}

const Version* BinarySearchChain::visible_committed(uint64_t snapshot) const {
  const Version* n = newest_.load(std::memory_order_acquire);
  if (n == nullptr) return nullptr;
  if (n->commit_ts < snapshot) return n;
  // Published before newest_ was: an array loaded after the newest holds
  // every version older than it.
  const Older* o = older_.load(std::memory_order_acquire);
  if (o == nullptr) return nullptr;
  const size_t i = o->lower_bound(o->count(), snapshot);
  return i == 0 ? nullptr : o->at(i - 1);
}

const Version* BinarySearchChain::visible(uint64_t snapshot, std::optional<uint64_t> own) const {
  if (own.has_value() && pending_ && pending_->txn_id == *own) return pending_.get();
  return visible_committed(snapshot);
}

BinarySearchChain::WriteOutcome BinarySearchChain::write_pending(
    std::optional<std::string_view> value, uint64_t txn) {
  if (pending_ && pending_->txn_id != txn) return WriteOutcome::kConflict;
  const WriteOutcome outcome = pending_ ? WriteOutcome::kReplaced : WriteOutcome::kCreated;
  // Readers never follow pending_ without the lock: the old one goes at once.
  pending_ = Version::make(value, txn);
  pending_txn_.store(txn, std::memory_order_release);
  return outcome;
}

void BinarySearchChain::append_older(Version* v, RetireList& retired) {
  Older* o = older_.load(std::memory_order_relaxed);
  const size_t count = o != nullptr ? o->count() : 0;
  if (o != nullptr && count < o->capacity()) {
    o->set(count, v);
    o->publish(count + 1);
    return;
  }
  Older* grown = Older::make(o != nullptr ? 2 * o->capacity() : 2);
  for (size_t i = 0; i < count; ++i) grown->set(i, o->at(i));
  grown->set(count, v);
  grown->publish(count + 1);
  older_.store(grown, std::memory_order_release);
  if (o != nullptr) retired.retire(o, &Older::free);
}

void BinarySearchChain::insert_older(Version* v, RetireList& retired) {
  Older* o = older_.load(std::memory_order_relaxed);
  const size_t count = o != nullptr ? o->count() : 0;
  // After every version with an equal or smaller timestamp.
  size_t pos = 0;
  while (pos < count && o->at(pos)->commit_ts <= v->commit_ts) ++pos;
  const size_t capacity = o != nullptr && count < o->capacity() ? o->capacity() : 2 * (count + 1);
  Older* copy = Older::make(capacity);
  for (size_t i = 0; i < pos; ++i) copy->set(i, o->at(i));
  copy->set(pos, v);
  for (size_t i = pos; i < count; ++i) copy->set(i + 1, o->at(i));
  copy->publish(count + 1);
  older_.store(copy, std::memory_order_release);
  if (o != nullptr) retired.retire(o, &Older::free);
}

bool BinarySearchChain::commit(BinarySearchChain& chain, uint64_t txn, uint64_t commit_ts,
                               RetireList& retired) {
  if (!chain.pending_ || chain.pending_->txn_id != txn || chain.pending_->commit_ts != 0) {
    return false;
  }
  Version* v = chain.pending_.release();
  chain.pending_txn_.store(kNoPending, std::memory_order_release);
  v->commit_ts = commit_ts;
  chain.insert_committed(v, retired);
  return true;
}

void BinarySearchChain::install_committed(std::optional<std::string_view> value, uint64_t txn,
                                          uint64_t commit_ts, RetireList& retired) {
  Version* v = Version::make(value, txn).release();
  v->commit_ts = commit_ts;
  Version* newest = newest_.load(std::memory_order_relaxed);
  if (newest != nullptr && newest->commit_ts == commit_ts) {
    // A later write of the same replayed batch: it takes the newest's place,
    // and a reader still holding the old one keeps it until it is freed.
    newest_.store(v, std::memory_order_release);
    retired.retire(newest, &free_version);
    return;
  }
  insert_committed(v, retired);
}

void BinarySearchChain::insert_committed(Version* v, RetireList& retired) {
  Version* newest = newest_.load(std::memory_order_relaxed);
  if (newest == nullptr) {
    newest_.store(v, std::memory_order_release);
  } else if (newest->commit_ts <= v->commit_ts) {
    // The old newest joins the older ones before the new one is published,
    // so a reader that finds the new one finds the old one below it.
    append_older(newest, retired);
    newest_.store(v, std::memory_order_release);
  } else {
    insert_older(v, retired);
  }
}

bool BinarySearchChain::abort(uint64_t txn) {
  if (!pending_ || pending_->txn_id != txn) return false;
  pending_.reset();
  pending_txn_.store(kNoPending, std::memory_order_release);
  return true;
}

uint64_t BinarySearchChain::prune(uint64_t watermark, RetireList& retired) {
  Older* o = older_.load(std::memory_order_relaxed);
  if (o == nullptr) return 0;  // fewer than two versions
  const size_t count = o->count();
  const size_t total = 1 + count;
  const size_t keep = std::min(count_at_or_above(watermark) + 1, total);
  const size_t dropped = total - keep;
  if (dropped == 0) return 0;
  // The oldest `dropped` go; the kept older ones move to a new array.
  Older* kept = nullptr;
  if (keep > 1) {
    kept = Older::make(std::max<size_t>(2, keep - 1));
    for (size_t i = dropped; i < count; ++i) kept->set(i - dropped, o->at(i));
    kept->publish(keep - 1);
  }
  older_.store(kept, std::memory_order_release);
  for (size_t i = 0; i < dropped; ++i) retired.retire(o->at(i), &free_version);
  retired.retire(o, &Older::free);
  return dropped;
}

}  // namespace lirndb_core
