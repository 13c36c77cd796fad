#include "lirndb-tools/src/snapshot_record.h"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include <fmt/format.h>

namespace lirndb_tools {

namespace {

constexpr size_t kReserveBytes = 1 << 20;  // never reserve more on a count's word

}  // namespace

bool RecordReader::u128v(u128* v) {
  uint64_t lo, hi;
  if (!u64(&lo) || !u64(&hi)) return false;
  *v = (static_cast<u128>(hi) << 64) | lo;
  return true;
}

bool RecordReader::f32(float* f) {
  uint32_t bits;
  if (!u32(&bits)) return false;
  std::memcpy(f, &bits, 4);
  return true;
}

bool RecordReader::flag(bool* b) {
  uint8_t v;
  if (!u8(&v)) return false;
  if (v > 1)
    return fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", v));
  *b = v == 1;
  return true;
}

bool RecordReader::tag(bool* present) {
  uint8_t v;
  if (!u8(&v)) return false;
  if (v > 1) return fail(fmt::format("tag for enum is not valid, found {}", v));
  *present = v == 1;
  return true;
}

bool RecordReader::variant(uint32_t* v) {
  if (!u32(v)) return false;
  if (*v >= 3)
    return fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", *v));
  return true;
}

namespace {

template <class T>
size_t bounded_reserve(uint64_t count) {
  return static_cast<size_t>(std::min<uint64_t>(count, kReserveBytes / sizeof(T)));
}

}  // namespace

bool decode_config(RecordReader& r, SnapshotConfig* c) {
  bool has_precision = false;
  if (!r.u64(&c->max_connections) || !r.u64(&c->max_connections_layer0) ||
      !r.f32(&c->level_multiplier) || !r.u64(&c->ef_construction) || !r.u64(&c->ef_search) ||
      !r.variant(&c->metric) || !r.tag(&has_precision)) {
    return false;
  }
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
  for (bool f :
       {g.flag_1, g.flag_2, g.flag_3, g.normalize_cosine, g.flag_5, g.flag_6, g.enable_pq}) {
    w.flag(f);
  }
  w.u64(g.pq_segments);
  w.u64(g.pq_bits);
  w.u64(g.pq_train_threshold);
}

namespace {

// Reads `count` little-endian elements of sizeof(T) bytes into `out` in
// slices of at most 1 MiB, so a false count costs memory only as far as the
// data really goes. The host is little-endian (x86-64), so bytes are copied.
template <class T>
bool read_array(RecordReader& r, uint64_t count, std::vector<T>* out) {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t kSlice = kReserveBytes / sizeof(T);
  out->clear();
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min(count, kSlice));
    const size_t at = out->size();
    out->resize(at + n);
    if (!r.bytes(out->data() + at, n * sizeof(T))) return false;
    count -= n;
  }
  return true;
}

bool decode_node(RecordReader& r, SnapshotNode* n) {
  uint64_t count;
  if (!r.u128v(&n->id) || !r.u64(&count)) return false;
  if (!read_array(r, count, &n->vector)) return false;
  uint64_t layers;
  if (!r.u64(&layers)) return false;
  n->neighbors.clear();
  n->neighbors.reserve(bounded_reserve<std::vector<u128>>(layers));
  for (uint64_t l = 0; l < layers; ++l) {
    uint64_t m;
    if (!r.u64(&m)) return false;
    n->neighbors.emplace_back();
    if (!read_array(r, m, &n->neighbors.back())) return false;
  }
  return r.u64(&n->level);
}

}  // namespace

std::variant<IndexSnapshot, std::string> decode_record(ByteSource& src) {
  RecordReader r(src);
  IndexSnapshot s;
  try {
    uint64_t count;
    if (!r.u32(&s.format_version) || !decode_config(r, &s.config) || !r.u64(&count)) {
      return r.err;
    }
    s.nodes.reserve(bounded_reserve<SnapshotNode>(count));
    for (uint64_t i = 0; i < count; ++i) {
      SnapshotNode n;
      if (!decode_node(r, &n)) return r.err;
      s.nodes.push_back(std::move(n));
    }
    bool has_entry;
    if (!r.tag(&has_entry)) return r.err;
    if (has_entry) {
      u128 e;
      if (!r.u128v(&e)) return r.err;
      s.entry_point = e;
    }
    uint64_t secs;
    uint32_t nanos;
    if (!r.u64(&s.max_layer) || !r.u64(&s.dimension) || !r.u64(&secs) || !r.u32(&nanos)) {
      return r.err;
    }
    uint64_t carry = nanos / 1'000'000'000u;
    if (secs > std::numeric_limits<uint64_t>::max() - carry) {
      return std::string("overflow deserializing SystemTime epoch offset");
    }
    secs += carry;
    if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::string("overflow deserializing SystemTime");
    }
    s.saved_secs = secs;
    s.saved_nanos = nanos % 1'000'000'000u;
  } catch (const std::bad_alloc&) {
    return std::string("Allocation error: memory allocation failed");
  }
  return s;
}

bool encode_record(const IndexSnapshot& s, uint64_t saved_secs, uint32_t saved_nanos,
                   const RecordSink& sink, std::string* err) {
  constexpr size_t kFlushAt = size_t{1} << 20;
  RecordWriter w;
  auto flush = [&] {
    std::string bytes = w.take();
    return bytes.empty() || sink(bytes, err);
  };
  w.u32(s.format_version);
  encode_config(w, s.config);
  w.u64(s.nodes.size());
  for (const auto& n : s.nodes) {
    w.u128v(n.id);
    w.u64(n.vector.size());
    w.array(n.vector);
    w.u64(n.neighbors.size());
    for (const auto& list : n.neighbors) {
      w.u64(list.size());
      w.array(list);
    }
    w.u64(n.level);
    if (w.size() >= kFlushAt && !flush()) return false;
  }
  w.flag(s.entry_point.has_value());
  if (s.entry_point) w.u128v(*s.entry_point);
  w.u64(s.max_layer);
  w.u64(s.dimension);
  w.u64(saved_secs);
  w.u32(saved_nanos);
  return flush();
}

std::string encode_snapshot_record(const IndexSnapshot& s) {
  std::string out, err;
  encode_record(
      s, s.saved_secs, s.saved_nanos,
      [&](std::string_view bytes, std::string*) {
        out.append(bytes);
        return true;
      },
      &err);
  return out;
}

std::variant<IndexSnapshot, std::string> decode_snapshot_record(std::string_view bytes) {
  MemorySource src(bytes);
  return decode_record(src);
}

std::optional<std::string> validate_snapshot(const IndexSnapshot& s) {
  if (s.max_layer > kSnapshotMaxLevel) {
    return fmt::format("Invalid snapshot: top layer {} exceeds {}", s.max_layer, kSnapshotMaxLevel);
  }
  const uint64_t n = s.nodes.size();
  bool entry_found = !s.entry_point.has_value();
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const auto& node = s.nodes[i];
    if (node.vector.size() != s.dimension) {
      return fmt::format("Invalid snapshot: node {} has {} values, dimension is {}", i,
                         node.vector.size(), s.dimension);
    }
    if (node.level > kSnapshotMaxLevel) {
      return fmt::format("Invalid snapshot: node {} has level {} above {}", i, node.level,
                         kSnapshotMaxLevel);
    }
    if (node.neighbors.size() != node.level + 1) {
      return fmt::format("Invalid snapshot: node {} has {} neighbour lists for level {}", i,
                         node.neighbors.size(), node.level);
    }
    for (const auto& list : node.neighbors) {
      if (list.size() > n) {
        return fmt::format("Invalid snapshot: node {} lists {} neighbours among {} nodes", i,
                           list.size(), n);
      }
    }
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
  if (!s.entry_point && s.max_layer != 0) {
    return fmt::format("Invalid snapshot: top layer {} without an entry point", s.max_layer);
  }
  return std::nullopt;
}

}  // namespace lirndb_tools
