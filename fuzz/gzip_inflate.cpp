// A snapshot file's gzip member is untrusted: the loader's inflater, which
// cuts the stream at what look like flush points and inflates pieces on
// their own, must give exactly what one serial zlib inflation gives, or fail
// where that fails, and never fault. The input is taken as the file; the
// same bytes behind a header and chunks of the saver are tried as well.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/inflating_source.h"

namespace {

constexpr size_t kMaxOut = size_t{16} << 20;

// One serial inflation; false when it fails or gives more than kMaxOut.
// The output grows as it arrives, so a short stream costs a short buffer.
bool reference(std::string_view in, std::string* out, bool* too_big) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  out->clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  *too_big = false;
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(chunk, sizeof chunk - z.avail_out);
    if (out->size() > kMaxOut) {
      *too_big = true;
      break;
    }
    // Output room left over with Z_OK: all input is taken, the stream did not end.
    if (rc == Z_OK && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

void check(std::string_view file) {
  std::string want;
  bool too_big;
  const bool ok = reference(file, &want, &too_big);
  if (too_big) return;
  const lirndb_core::Fd fd(::memfd_create("member", 0));
  if (!fd.valid() || !lirndb_core::write_all(fd.get(), file).ok() ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    return;
  }
  bool got;
  std::string bytes(want.size(), '\0'), err;
  {
    lirndb_tools::InflatingSource src(fd.get(), /*window=*/2);
    got = src.read(bytes.data(), bytes.size(), &err) && src.finish(&err);
  }
  if (got != ok) std::abort();
  if (ok && bytes != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  // The same bytes as raw deflate data after the saver's header, so the
  // fuzzer need not find the header first.
  check(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10).append(bytes));
  return 0;
}
