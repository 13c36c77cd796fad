/*
 * Turns collected scan pairs into two output forms: packed batches that advance the iterator's
 * cursor, and a JSON array over a whole list, which uses no cursor. A batch is measured first and
 * filled second, and its header is stored last because the count and the done flag are known only
 * after the loop.
 */
#include "lirndb-storage/src/ffi/scan.h"

#include <algorithm>

#include "lirndb-core/utf8.h"
#include "lirndb-storage/src/ffi/json_text.h"
#include "lirndb-storage/src/ffi/le_bytes.h"

namespace lirndb_storage::ffi {

std::string pack_scan_batch(ScanIterator& it, size_t max, bool* done_out, uint32_t* count_out) {
  // A batch holds at most UINT32_MAX pairs (its count field); the rest stay
  // for the next batch.
  const size_t limit = std::min<size_t>(max, UINT32_MAX);
  // Clamping the cursor to the size makes an overrun leave 0 pairs, not a wrapped huge number.
  const size_t left = it.pairs.size() - std::min(it.next, it.pairs.size());
  const size_t take = std::min(limit, left);
  size_t bytes = 5;
  for (size_t i = 0; i < take; ++i) {
    const KvPair& p = it.pairs[it.next + i];
    bytes += 8 + p.first.size() + p.second.size();
  }
  std::string out;
  out.reserve(bytes);
  out.append(5, '\0');
  uint32_t count = 0;
  bool done = false;
  for (;;) {
    // The limit is tested before the end: with 3 pairs left, max 3 gives done 0 and max 4 gives
    // done 1.
    if (count == limit) break;
    if (it.done()) {
      done = true;
      break;
    }
    const KvPair& p = it.pairs[it.next++];
    append_u32le(out, static_cast<uint32_t>(p.first.size()));
    append_u32le(out, static_cast<uint32_t>(p.second.size()));
    out += p.first;
    out += p.second;
    ++count;
  }
  store_u32le(out.data(), count);
  out[4] = done ? 1 : 0;
  *done_out = done;
  *count_out = count;
  return out;
}

std::string scan_path_json(const KvPairs& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"path\":\"";
    append_json_escaped(out, pairs[i].first);
    out += "\",\"value\":\"";
    append_json_escaped(out, lirndb_core::utf8_lossy(pairs[i].second));
    out += "\"}";
  }
  out += ']';
  return out;
}

}  // namespace lirndb_storage::ffi
