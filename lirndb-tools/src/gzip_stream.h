// One gzip member (RFC 1952) read and written as a stream, never held whole.
//
// GzipSource inflates a member from a file on the fly; GzipEncoder deflates
// a byte stream into the member the snapshot saver writes: header
// 1F 8B 08 00 00000000 00 FF, deflate at level 6, CRC-32 and length trailer.
//
// Thread-safety: one thread drives each object; GzipEncoder compresses on
// the process-wide pool from inside write() and finish().
#pragma once

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/task_group.h>

#include "lirndb-tools/src/byte_source.h"

namespace lirndb_tools {

// A gzip member decoded on the fly (32 KiB output window). After the record
// the caller drains the member so zlib checks its CRC-32 and length.
class GzipSource : public ByteSource {
 public:
  explicit GzipSource(FdSource& in);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  bool read(void* dst, size_t n, std::string* err) override;
  // Reads to the end of the member; fails on a bad CRC, length or stream.
  bool drain(std::string* err);

 private:
  bool produce(std::string* err);
  FdSource& in_;
  z_stream z_;
  bool ok_ = false, done_ = false, eof_ = false;
  uint8_t out_[32768];
  size_t pos_ = 0, len_ = 0;
};

// One gzip member (header 1F 8B 08 00, MTIME 0, XFL 0, OS 255; deflate at
// level 6; trailer CRC-32 and ISIZE), produced as the record is fed in and
// handed to `emit` in pieces, so neither the record nor the compressed file
// is ever held whole.
//
// The record is cut into 2 MiB blocks, each its own deflate run at level 6
// on the process-wide pool, started afresh and ended with a full flush (an
// empty stored block, bytes 00 00 FF FF; the last block with the final
// block). Their outputs, concatenated in order, are one valid deflate
// stream in which no match reaches back across a block, so a reader can
// inflate the blocks independently (InflatingSource does). A record of one
// block gives exactly the plain single-run stream. The bytes do not depend
// on the window or on the pool.
//
// Each block goes to the pool as soon as it is full, with up to `window`
// blocks in flight; finished blocks are emitted strictly in record order,
// and the slot of the oldest is refilled as soon as it is out. So at most
// `window` blocks of input and output are held (2 MiB in, and of the
// worst-case output buffer only the pages the output reaches), and their
// buffers are reused. A caller that has to wait for the oldest block
// runs queued blocks on its own thread meanwhile.
class GzipEncoder {
 public:
  // Takes compressed bytes; false (with *err set) stops the encoding.
  using Emit = std::function<bool(std::string_view, std::string*)>;

  // At most `window` blocks in flight; 0 sizes it from the pool's threads.
  explicit GzipEncoder(Emit emit, size_t window = 0);
  // Waits for blocks still compressing (after a failed or abandoned write).
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  bool begin(std::string* err);
  // A block that ran out of memory is thrown as std::bad_alloc from write()
  // or finish() when its turn to be emitted comes.
  bool write(std::string_view in, std::string* err);
  bool finish(std::string* err);

 private:
  static constexpr size_t kBlock = size_t{2} << 20;

  struct Block {
    std::string in;
    std::unique_ptr<char[]> out;  // out_size bytes of deflate output
    size_t out_capacity = 0, out_size = 0;
    uLong crc = 0;
    bool ok = false, out_of_memory = false;
    bool in_flight = false;          // sent to the pool and not yet emitted
    std::atomic<bool> done = false;  // its task has finished
    tbb::task_group task;
  };

  Block& slot(uint64_t seq) { return blocks_[seq % window_]; }
  // Sends the filling block to the pool, emits the blocks that are done in
  // order, and frees the next slot (waiting for its block when the window
  // is full); when `last`, the block ends the stream and nothing is freed.
  bool send(bool last, std::string* err);
  // Waits for the oldest block in flight and emits it; throws
  // std::bad_alloc when it ran out of memory.
  bool emit_oldest(std::string* err);

  Emit emit_;
  size_t window_;
  std::unique_ptr<Block[]> blocks_;
  uint64_t filling_ = 0;  // sequence number of the block being filled
  uint64_t oldest_ = 0;   // of the oldest block not yet emitted
  uLong crc_ = crc32(0L, Z_NULL, 0);
  uint64_t length_ = 0;
};

// True when the file open at `fd` begins with the gzip magic 1F 8B (read
// with pread: the offset stays where it was).
bool starts_with_gzip_magic(int fd);

// The whole member of `record`, as GzipEncoder writes it.
std::string gzip_member(std::string_view record);

}  // namespace lirndb_tools
