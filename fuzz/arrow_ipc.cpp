// Arrow IPC stream reader and ingestion on arbitrary bytes: no input may
// fault, and every id and float a batch exposes must lie inside the input
// (ASan checks each one as it is read).
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "lirndb-index/src/arrow_ipc.h"

namespace {

uint64_t touch(const lirndb_index::ArrowVectorBatch& b) {
  uint64_t sum = 0;
  for (uint64_t r = 0; r < b.rows; ++r) sum += b.id(r);
  for (uint64_t i = 0; i < b.value_count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &b.values[i], sizeof bits);
    sum += bits;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lirndb_index;
  const std::span<const uint8_t> bytes(data, size);
  volatile uint64_t sink = 0;

  // The reader on its own, at whatever width the schema declares.
  uint64_t dim = 4;
  ArrowIpcStreamReader reader(bytes);
  std::string error;
  if (reader.read_schema(&error)) {
    for (const ArrowType& f : reader.fields()) sink = sink + f.to_string().size();
    if (!check_vector_schema(reader.fields()))
      dim = static_cast<uint64_t>(reader.fields()[1].list_size);
    ArrowVectorBatch batch;
    while (reader.next_batch(&batch, &error) == ArrowIpcStreamReader::Next::kBatch) {
      sink = sink + touch(batch);
    }
  }

  // The whole ingestion, with a sink that reads everything it is given.
  ArrowIngestResult r = ingest_arrow_ipc(bytes, dim, [&](const ArrowVectorBatch& b) {
    sink = sink + touch(b);
    return IndexResult<uint64_t>(b.rows);
  });
  if (!r.ok()) sink = sink + r.error().message().size();
  return 0;
}
