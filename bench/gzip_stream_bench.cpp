// The snapshot file's gzip layer alone, on a snapshot file (files in the page
// cache): InflatingSource (chunks on the pool) against one serial zlib
// inflation of the same member, read to its end with the CRC checked; and
// GzipEncoder (chunks deflated on the pool) against one serial zlib deflate
// run at level 6 over the record, output kept in memory. Rounds interleaved,
// medians of LIRNDB_BENCH_REPEAT (default 3).
//
// Usage: bench_gzip_stream_bench FILE.idx [THREADS]
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/gzip_stream.h"
#include "lirndb-tools/src/inflating_source.h"
#include "lirndb-tools/src/worker_pool.h"

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// With an even number of rounds this takes the upper middle value: 1, 2, 3, 4 gives 3. The list
// must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Inflates one gzip member on the calling thread. Adding 16 to the window bits selects the gzip
// wrapper, so zlib checks the trailer's CRC and length before it reports the stream's end. Any
// other outcome returns an empty string, which callers take as failure.
std::string serial_inflate(const std::string& member) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  inflateInit2(&z, 15 + 16);
  std::string out;
  std::vector<char> buf(size_t{4} << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // Appending comes before the loop test because the call that returns Z_STREAM_END can also
    // produce bytes: a 10 MiB record arrives as 4, 4 and 2 MiB. Truncated input ends the loop with
    // an error code instead of Z_OK.
    out.append(buf.data(), buf.size() - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) out.clear();
  return out;
}

size_t serial_deflate(const std::string& record) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for these settings, so it must follow deflateInit2, and
  // a single Z_FINISH call then has room for the whole stream.
  std::string out(deflateBound(&z, static_cast<uLong>(record.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(record.data()));
  z.avail_in = static_cast<uInt>(record.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.idx [THREADS]\n", argv[0]);
    return 2;
  }
  // The pool is sized before the first InflatingSource or GzipEncoder is created.
  if (argc > 2) lirndb_tools::size_worker_pool(std::strtoull(argv[2], nullptr, 10));
  const char* rep_env = std::getenv("LIRNDB_BENCH_REPEAT");
  // Text that is not a number reads as 0 and is raised to 1, so each median has at least one
  // value.
  const int repeat = rep_env ? std::max(1, std::atoi(rep_env)) : 3;
  std::string member;
  {
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) return 1;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) member.append(buf, n);
    std::fclose(f);
  }
  // This untimed pass supplies the length that the timed reads must reach and the input for both
  // deflate runs.
  const std::string record = serial_inflate(member);
  if (record.empty()) {
    std::fprintf(stderr, "%s is not a gzip member\n", argv[1]);
    return 1;
  }
  std::vector<double> par_in, ser_in, par_out, ser_out;
  std::string scratch(size_t{8} << 20, '\0');
  lirndb_tools::InflatingSource::Counts counts;
  for (int r = 0; r < repeat; ++r) {
    auto opened = lirndb_core::open_file(argv[1], O_RDONLY);
    if (!opened.ok()) {
      std::fprintf(stderr, "cannot open %s\n", argv[1]);
      return 1;
    }
    // fd owns the descriptor and src gets only its number, so fd is declared outside the block and
    // outlives src.
    const lirndb_core::Fd fd = std::move(opened).value();
    auto t0 = std::chrono::steady_clock::now();
    {
      lirndb_tools::InflatingSource src(fd.get());
      std::string err;
      // The last read is cut to what remains: a 20 MiB record is read as 8, 8 and 4 MiB. Each
      // chunk overwrites the previous one in scratch.
      for (size_t at = 0; at < record.size(); at += scratch.size()) {
        if (!src.read(scratch.data(), std::min(scratch.size(), record.size() - at), &err)) {
          std::fprintf(stderr, "%s\n", err.c_str());
          return 1;
        }
      }
      if (!src.finish(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
      }
      // Taken before src is destroyed. Each round overwrites it, so the summary shows the last
      // round's counts.
      counts = src.counts();
    }
    // src has already been destroyed here, so its teardown is part of the measured time.
    par_in.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    if (serial_inflate(member).size() != record.size()) return 1;
    ser_in.push_back(since(t0));

    t0 = std::chrono::steady_clock::now();
    size_t out = 0;
    {
      // The sink adds up the compressed sizes and drops the bytes. out lives outside the block
      // because the round's printout needs it after the encoder is gone.
      lirndb_tools::GzipEncoder gz([&](std::string_view b, std::string*) {
        out += b.size();
        return true;
      });
      std::string err;
      if (!gz.begin(&err) || !gz.write(record, &err) || !gz.finish(&err)) return 1;
    }
    par_out.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    const size_t serial_out = serial_deflate(record);
    ser_out.push_back(since(t0));
    std::printf(
        "  round %d: inflate pool %.3fs, serial zlib %.3fs; deflate pool %.3fs (%zu B), serial "
        "zlib %.3fs (%zu B)\n",
        r + 1, par_in.back(), ser_in.back(), par_out.back(), out, ser_out.back(), serial_out);
  }
  std::printf(
      "record %.1f MiB, member %.1f MiB, pieces on the pool %llu, serial %llu, threads %llu\n",
      record.size() / 1048576.0, member.size() / 1048576.0,
      static_cast<unsigned long long>(counts.parallel),
      static_cast<unsigned long long>(counts.serial),
      static_cast<unsigned long long>(lirndb_tools::worker_pool_size()));
  // The factor is the serial median over the pool median, so above 1 the pool is faster: 3.0 s
  // against 0.5 s prints 6.00x.
  std::printf("inflate: pool %.3fs  serial zlib %.3fs  (%.2fx faster)\n", median(par_in),
              median(ser_in), median(ser_in) / median(par_in));
  std::printf("deflate: pool %.3fs  serial zlib %.3fs  (%.2fx faster)\n", median(par_out),
              median(ser_out), median(ser_out) / median(par_out));
  return 0;
}
