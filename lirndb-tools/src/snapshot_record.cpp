/*
 * Converts an index snapshot to and from its binary record, streaming in both directions. Encoding
 * sends a head, then the nodes, then a tail to a sink; the nodes are encoded by parallel tasks in
 * rounds but handed on in order. Decoding reads the same fields in the same order and passes them
 * to a visitor, and WholeRecord is the visitor that gathers them into an IndexSnapshot. The record
 * carries no field names or padding, so writer and reader must change together. Decoding checks
 * how values are encoded, while validate_snapshot checks how they fit together.
 */
#include "lirndb-tools/src/snapshot_record.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "lirndb-tools/src/worker_pool.h"

namespace lirndb_tools {

namespace {

constexpr size_t kReserveBytes = 1 << 20;  // the largest slice of an array read at once

static_assert(std::endian::native == std::endian::little,
              "record fields are copied as they lie in memory");

// Appends record fields to a byte string. Elements of arrays are copied as
// they lie in memory: little-endian on this host, and a u128 is its low then
// its high 8 bytes, as the record wants.
class RecordWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { append(&v, 4); }
  void u64(uint64_t v) { append(&v, 8); }
  void u128v(u128 v) { append(&v, 16); }
  void f32(float f) { append(&f, 4); }
  void flag(bool b) { u8(b ? 1 : 0); }
  template <class T>
  void array(std::span<const T> v) {
    append(v.data(), v.size_bytes());
  }
  void append(const void* data, size_t n) { out_.append(static_cast<const char*>(data), n); }
  // Hands over the bytes and leaves the writer empty, ready for further fields.
  std::string take() { return std::exchange(out_, std::string()); }

 private:
  std::string out_;
};

// Reads record fields from a source; a failed read leaves its text in err.
class RecordReader {
 public:
  explicit RecordReader(ByteSource& s) : s_(s) {}
  bool u8(uint8_t* v) { return s_.read(v, 1, &err); }
  bool u32(uint32_t* v) { return s_.read(v, 4, &err); }
  bool u64(uint64_t* v) { return s_.read(v, 8, &err); }
  bool u128v(u128* v) { return s_.read(v, 16, &err); }
  bool f32(float* f) { return s_.read(f, 4, &err); }
  // Accepts only the bytes 0 and 1, and leaves *b untouched on failure.
  bool flag(bool* b) {
    uint8_t v;
    if (!u8(&v)) return false;
    if (v > 1)
      return fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", v));
    *b = v == 1;
    return true;
  }
  // Reads the byte that says whether an optional value follows. It has the same range as flag but
  // its own error text.
  bool tag(bool* present) {
    uint8_t v;
    if (!u8(&v)) return false;
    if (v > 1) return fail(fmt::format("tag for enum is not valid, found {}", v));
    *present = v == 1;
    return true;
  }
  // The same limit of three serves both the metric and the precision.
  bool variant(uint32_t* v) {
    if (!u32(v)) return false;
    if (*v >= 3)
      return fail(
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", *v));
    return true;
  }
  // Fills rooms from `room` until `count` elements are read; false when the
  // data ends, or when a room is empty (the visitor stopped).
  template <class T, class Room>
  bool array(uint64_t count, Room room) {
    while (count > 0) {
      const std::span<T> r = room(count);
      // A room larger than what is left is refused, since filling it would read into the next
      // field.
      if (r.empty() || r.size() > count) return false;
      if (!s_.read(r.data(), r.size_bytes(), &err)) return false;
      count -= r.size();
    }
    return true;
  }
  bool fail(std::string e) {
    err = std::move(e);
    return false;
  }
  std::string err;

 private:
  ByteSource& s_;
};

// The && chain fixes the order of the reads and stops at the first failure, leaving the later
// fields of *c as they were.
bool decode_config(RecordReader& r, SnapshotConfig* c) {
  bool has_precision = false;
  if (!r.u64(&c->max_connections) || !r.u64(&c->max_connections_layer0) ||
      !r.f32(&c->level_multiplier) || !r.u64(&c->ef_construction) || !r.u64(&c->ef_search) ||
      !r.variant(&c->metric) || !r.tag(&has_precision)) {
    return false;
  }
  // Clears a precision that *c may already hold, because an absent one writes nothing.
  c->precision.reset();
  if (has_precision) {
    uint32_t p;
    if (!r.variant(&p)) return false;
    c->precision = p;
  }
  auto& g = c->rng_config;
  return r.flag(&g.flag_1) && r.flag(&g.flag_2) && r.flag(&g.flag_3) &&
         r.flag(&g.normalize_cosine) && r.flag(&g.flag_5) && r.flag(&g.flag_6) &&
         r.flag(&g.enable_pq) && r.u64(&g.pq_segments) && r.u64(&g.pq_bits) &&
         r.u64(&g.pq_train_threshold);
}

// Must mirror decode_config field by field. The result is 72 bytes without a precision and 76 with
// one.
void encode_config(RecordWriter& w, const SnapshotConfig& c) {
  w.u64(c.max_connections);
  w.u64(c.max_connections_layer0);
  w.f32(c.level_multiplier);
  w.u64(c.ef_construction);
  w.u64(c.ef_search);
  w.u32(c.metric);
  w.flag(c.precision.has_value());
  if (c.precision) w.u32(*c.precision);
  const auto& g = c.rng_config;
  // The order in this list is the order in the record, so it has to match the flag reads in
  // decode_config.
  for (bool f :
       {g.flag_1, g.flag_2, g.flag_3, g.normalize_cosine, g.flag_5, g.flag_6, g.enable_pq}) {
    w.flag(f);
  }
  w.u64(g.pq_segments);
  w.u64(g.pq_bits);
  w.u64(g.pq_train_threshold);
}

// Nodes encoded by one task (about 0.5 MiB of record at 128 dimensions),
// and tasks per round per thread of the pool: a round is encoded before
// any of it is handed on, so it is kept to a few tasks per thread.
constexpr size_t kNodesPerTask = 512;
constexpr size_t kTasksPerThread = 2;

// The records of nodes [first, first + n).
std::string encode_nodes(const RecordNodes& nodes, size_t first, size_t n) {
  RecordWriter w;
  // A cursor is moved by seek, so each call makes its own and tasks running side by side do not
  // share a position.
  const std::unique_ptr<RecordNodeCursor> node = nodes.cursor();
  for (size_t i = first; i < first + n; ++i) {
    node->seek(i);
    w.u128v(node->id());
    const std::span<const float> v = node->vector();
    w.u64(v.size());
    w.array(v);
    const uint64_t lists = node->lists();
    w.u64(lists);
    // Each list is preceded by its length. A node with 128 values and one list of 32 ids takes 16
    // + 8 + 512 + 8 + 8 + 512 + 8 = 1072 bytes.
    for (uint64_t l = 0; l < lists; ++l) {
      const std::span<const u128> ids = node->list(l);
      w.u64(ids.size());
      w.array(ids);
    }
    w.u64(node->level());
  }
  return w.take();
}

}  // namespace

bool encode_record(const RecordFrame& frame, const RecordNodes& nodes, uint64_t saved_secs,
                   uint32_t saved_nanos, const RecordSink& sink, std::string* err) {
  const size_t count = nodes.size();
  RecordWriter head;
  head.u32(frame.format_version);
  encode_config(head, frame.config);
  // The count goes out before any node, so the number of nodes must not change while they are
  // being encoded.
  head.u64(count);
  if (!sink(head.take(), err)) return false;

  // With a pool of 8 threads a round is 512 * 2 * 8 = 8192 nodes. The minimum of 1 keeps the step
  // above zero, without which the loop would not advance.
  const size_t per_round =
      kNodesPerTask * kTasksPerThread * std::max<uint64_t>(1, worker_pool_size());
  std::vector<std::string> parts;
  for (size_t round = 0; round < count; round += per_round) {
    const size_t these = std::min(per_round, count - round);
    // Rounds up: 1000 nodes make two parts, of 512 and 488 nodes.
    parts.assign((these + kNodesPerTask - 1) / kNodesPerTask, std::string());
    if (parts.size() == 1) {
      parts[0] = encode_nodes(nodes, round, these);
    } else {
      // While it waits for the loop, this thread could otherwise pick up unrelated tasks.
      // Isolation keeps it to the tasks of this loop.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(size_t{0}, parts.size(), [&](size_t t) {
          const size_t at = t * kNodesPerTask;
          // Each task writes only its own slot, so the slots need no lock.
          parts[t] = encode_nodes(nodes, round + at, std::min(kNodesPerTask, these - at));
        });
      });
    }
    // Parts go to the sink in index order from the calling thread, so the bytes do not depend on
    // the pool size or on which task ends first.
    for (std::string& part : parts) {
      if (!sink(part, err)) return false;
      part = std::string();
    }
  }

  RecordWriter tail;
  // Written as the 0 or 1 byte that decode_record reads with tag.
  tail.flag(frame.entry_point.has_value());
  if (frame.entry_point) tail.u128v(*frame.entry_point);
  tail.u64(frame.max_layer);
  tail.u64(frame.dimension);
  tail.u64(saved_secs);
  tail.u32(saved_nanos);
  return sink(tail.take(), err);
}

// Visitor calls follow the record: head, then for each node begin_node, vector_room, begin_lists,
// the lists and end_node, and at last tail. Each list is begin_list, list_room, end_list. The room
// calls repeat until the array is full and do not happen for an empty one.
bool decode_record(ByteSource& src, RecordVisitor& v, std::string* err) {
  RecordReader r(src);
  // Moves the reader's error text out on failure. A visitor that stops the decoding adds no text
  // of its own, so *err is then empty.
  auto done = [&](bool ok) {
    if (!ok) *err = std::move(r.err);
    return ok;
  };
  uint32_t version;
  SnapshotConfig config;
  uint64_t count;
  if (!r.u32(&version) || !decode_config(r, &config) || !r.u64(&count) ||
      !v.head(version, config, count)) {
    return done(false);
  }
  // The count is only a loop bound here. If it exceeds the data, a read fails and ends the loop.
  for (uint64_t i = 0; i < count; ++i) {
    u128 id;
    uint64_t values, lists;
    if (!r.u128v(&id) || !r.u64(&values) || !v.begin_node(id, values) ||
        !r.array<float>(values, [&](uint64_t left) { return v.vector_room(left); }) ||
        !r.u64(&lists) || !v.begin_lists(lists)) {
      return done(false);
    }
    for (uint64_t l = 0; l < lists; ++l) {
      uint64_t ids;
      if (!r.u64(&ids) || !v.begin_list(l, ids) ||
          !r.array<u128>(ids, [&](uint64_t left) { return v.list_room(left); }) || !v.end_list()) {
        return done(false);
      }
    }
    uint64_t level;
    if (!r.u64(&level) || !v.end_node(level)) return done(false);
  }
  bool has_entry;
  std::optional<u128> entry;
  if (!r.tag(&has_entry)) return done(false);
  if (has_entry) {
    u128 e;
    if (!r.u128v(&e)) return done(false);
    entry = e;
  }
  uint64_t max_layer, dimension, secs;
  uint32_t nanos;
  if (!r.u64(&max_layer) || !r.u64(&dimension) || !r.u64(&secs) || !r.u32(&nanos)) {
    return done(false);
  }
  // A u32 can hold more than one second of nanoseconds: 2,500,000,000 carries 2 seconds and leaves
  // 500,000,000.
  const uint64_t carry = nanos / 1'000'000'000u;
  // Compared before adding, because the unsigned sum would wrap instead of failing.
  if (secs > std::numeric_limits<uint64_t>::max() - carry) {
    return done(r.fail("overflow deserializing SystemTime epoch offset"));
  }
  secs += carry;
  // The seconds must also fit a signed 64-bit count.
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return done(r.fail("overflow deserializing SystemTime"));
  }
  return done(v.tail(entry, max_layer, dimension, secs, nanos % 1'000'000'000u));
}

namespace {

// Room reserved on a count's word: at most 64 KiB, so a false count in a
// short input costs no large allocation; more comes as elements arrive.
template <class T>
size_t bounded_reserve(uint64_t count) {
  constexpr size_t kReserveFirst = size_t{64} << 10;
  // The minimum is taken in 64 bits before narrowing to size_t.
  return static_cast<size_t>(std::min<uint64_t>(count, kReserveFirst / sizeof(T)));
}

// The next room of a vector that grows as elements arrive: a first slice of
// 4 KiB, then slices as large as what has arrived so far, up to 1 MiB. So a
// false count costs memory (and zero fill) only as far as the data goes.
template <class T>
std::span<T> grow(std::vector<T>& v, uint64_t left) {
  // For floats the slices are 1024, 1024, 2048, 4096 and so on up to 262144 elements; for u128
  // they start at 256 and stop at 65536. A vector of 128 floats takes a single slice of 128.
  constexpr size_t kFirst = size_t{4096} / sizeof(T);
  const size_t slice = std::min(std::max(kFirst, v.size()), kReserveBytes / sizeof(T));
  // Never more than `left`, as RecordReader::array demands, and never zero while elements remain,
  // which would stop the decoding.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(left, slice));
  const size_t at = v.size();
  v.resize(at + n);
  // The pointer is taken after the resize, which may move the elements. A span from an earlier
  // call must not be used after this one.
  return std::span<T>(v.data() + at, n);
}

// Gathers the whole record.
class WholeRecord final : public RecordVisitor {
 public:
  // Grows only at the back: the last node, and the last list in it, are the ones being filled.
  // This relies on the call order of decode_record.
  IndexSnapshot s;

  bool head(uint32_t version, const SnapshotConfig& config, uint64_t nodes) override {
    s.format_version = version;
    s.config = config;
    s.nodes.reserve(bounded_reserve<SnapshotNode>(nodes));
    return true;
  }
  bool begin_node(u128 id, uint64_t) override {
    s.nodes.emplace_back().id = id;
    return true;
  }
  std::span<float> vector_room(uint64_t left) override { return grow(s.nodes.back().vector, left); }
  bool begin_lists(uint64_t lists) override {
    s.nodes.back().neighbors.reserve(bounded_reserve<std::vector<u128>>(lists));
    return true;
  }
  bool begin_list(uint64_t, uint64_t) override {
    // Added even for an empty list, for which list_room is not called. Otherwise later lists would
    // move down a place and the count would no longer match the level.
    s.nodes.back().neighbors.emplace_back();
    return true;
  }
  std::span<u128> list_room(uint64_t left) override {
    return grow(s.nodes.back().neighbors.back(), left);
  }
  bool end_list() override { return true; }
  bool end_node(uint64_t level) override {
    s.nodes.back().level = level;
    return true;
  }
  bool tail(const std::optional<u128>& entry_point, uint64_t max_layer, uint64_t dimension,
            uint64_t secs, uint32_t nanos) override {
    s.entry_point = entry_point;
    s.max_layer = max_layer;
    s.dimension = dimension;
    s.saved_secs = secs;
    s.saved_nanos = nanos;
    return true;
  }
};

}  // namespace

// Memory that runs out while the snapshot grows becomes an error text like any other failure, and
// the part gathered so far is dropped.
std::variant<IndexSnapshot, std::string> read_record(ByteSource& src) {
  try {
    WholeRecord whole;
    std::string err;
    if (!decode_record(src, whole, &err)) return err;
    // A member is not moved implicitly on return, so without std::move the whole index would be
    // copied.
    return std::move(whole.s);
  } catch (const std::bad_alloc&) {
    return std::string("Allocation error: memory allocation failed");
  }
}

// Bytes that follow the record are left unread and do not make it fail.
std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes) {
  MemorySource src(bytes);
  return read_record(src);
}

// Returns the first fault found, or nothing when the structure holds. The format version is not
// looked at here.
std::optional<std::string> validate_snapshot(const IndexSnapshot& s) {
  if (s.max_layer > kSnapshotMaxLevel) {
    return fmt::format("Invalid snapshot: top layer {} exceeds {}", s.max_layer, kSnapshotMaxLevel);
  }
  const uint64_t n = s.nodes.size();
  // With no entry point named there is nothing to find, so the search starts out satisfied.
  bool entry_found = !s.entry_point.has_value();
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const auto& node = s.nodes[i];
    if (node.vector.size() != s.dimension) {
      return fmt::format("Invalid snapshot: node {} has {} values, dimension is {}", i,
                         node.vector.size(), s.dimension);
    }
    // Must come before the next test: for the largest u64, level + 1 wraps to 0 and would match a
    // node without lists.
    if (node.level > kSnapshotMaxLevel) {
      return fmt::format("Invalid snapshot: node {} has level {} above {}", i, node.level,
                         kSnapshotMaxLevel);
    }
    // A node takes part in layers 0 to level, so level 2 needs three lists.
    if (node.neighbors.size() != node.level + 1) {
      return fmt::format("Invalid snapshot: node {} has {} neighbour lists for level {}", i,
                         node.neighbors.size(), node.level);
    }
    for (const auto& list : node.neighbors) {
      // Bounds the length only: among 3 nodes a list of 4 ids is refused, but the ids are not
      // looked up.
      if (list.size() > n) {
        return fmt::format("Invalid snapshot: node {} lists {} neighbours among {} nodes", i,
                           list.size(), n);
      }
    }
    // Applies to every node that carries the entry id, so if the id repeats, each of them must
    // have the top level.
    if (s.entry_point && node.id == *s.entry_point) {
      if (node.level != s.max_layer) {
        return fmt::format("Invalid snapshot: entry point level {} disagrees with top layer {}",
                           node.level, s.max_layer);
      }
      entry_found = true;
    }
  }
  if (!entry_found) {
    // The loader treats an unknown entry id as "no entry point".
    return std::nullopt;
  }
  // An empty index passes with no entry point and top layer 0.
  if (!s.entry_point && s.max_layer != 0) {
    return fmt::format("Invalid snapshot: top layer {} without an entry point", s.max_layer);
  }
  return std::nullopt;
}

}  // namespace lirndb_tools
