// Fuzzes log record decoding, replay and the open-time repair of wal.log.
//
// Input: one mode byte, then log bytes. Mode bit 0 recomputes the checksum of
// every record whose length fields agree, so mutations reach the replay
// rules rather than stopping at the CRC. Mode bit 1 also writes the bytes to
// wal.log in a scratch directory and opens it, exercising the tail repair.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lirndb-storage/src/txn_wal.h"

namespace {

using lirndb_storage::TxnWalEntry;
using lirndb_storage::WalReader;
using lirndb_storage::WalReplay;

void check(bool ok) {
  if (!ok) abort();
}

uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void fix_checksums(std::string& log) {
  size_t off = 0;
  while (log.size() - off >= lirndb_storage::kWalRecordOverhead) {
    const uint64_t length = load32(log.data() + off);
    const uint64_t k = load32(log.data() + off + 21), v = load32(log.data() + off + 25);
    if (length != k + v + 29 || length + 4 > log.size() - off) return;
    const uint32_t crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(log.data() + off + 4), length - 4));
    std::memcpy(log.data() + off + length, &crc, 4);
    off += length + 4;
  }
}

bool same(const WalReplay& a, const WalReplay& b) {
  return a.writes == b.writes && a.committed == b.committed;
}

void check_file_open(const std::string& log, uint64_t valid_end, const WalReplay& want) {
  // One scratch directory per process, removed at exit.
  struct Scratch {
    std::filesystem::path path;
    Scratch() {
      std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                       ? std::filesystem::path("/dev/shm")
                                       : std::filesystem::temp_directory_path();
      std::string tmpl = (base / "lirndb-fuzz-XXXXXX").string();
      check(::mkdtemp(tmpl.data()) != nullptr);
      path = tmpl;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Scratch scratch;
  const std::filesystem::path& root = scratch.path;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove(e, ec);
  const auto path = root / "wal.log";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(log.data(), static_cast<std::streamsize>(log.size()));
  }
  auto wal = lirndb_storage::TxnWal::open(path);
  check(wal.ok());
  check(std::filesystem::file_size(path) == valid_end);
  auto replayed = (*wal)->replay_for_recovery();
  check(replayed.ok() && same(*replayed, want));
  if (!(*wal)->saved_tail_path().empty()) {
    check(std::filesystem::file_size((*wal)->saved_tail_path()) == log.size() - valid_end);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string log(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode & 1) fix_checksums(log);

  // Every record that decodes re-encodes to exactly the bytes it came from.
  WalReader reader(log);
  TxnWalEntry e;
  uint64_t end = 0;
  while (TxnWalEntry::decode(reader, &e).ok()) {
    std::string bytes;
    check(e.append_to(&bytes).ok());
    check(std::string_view(log).substr(end, reader.offset() - end) == bytes);
    end = reader.offset();
  }

  // Replay stops at the first unreadable record: the whole input replays
  // like its readable prefix.
  WalReader all(log);
  const WalReplay full = lirndb_storage::replay_records(all);
  WalReader prefix(std::string_view(log).substr(0, end));
  check(same(full, lirndb_storage::replay_records(prefix)));
  check(full.committed <= log.size() / lirndb_storage::kWalRecordOverhead);

  const auto tail = lirndb_storage::classify_wal_tail(
      std::string_view(log).substr(end, lirndb_storage::kWalHeaderSize), log.size() - end);
  check((tail == lirndb_storage::WalTail::kNone) == (end == log.size()));

  if (mode & 2) check_file_open(log, end, full);
  return 0;
}
