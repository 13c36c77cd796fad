// The peer of `lirndb-bulk build-index`: loads the same .npy file (float32,
// C order), builds an hnswlib graph with the same M and ef_construction on
// the same number of threads, under the same metric (cosine: vectors scaled
// to unit length, inner-product space), and writes the index with hnswlib's
// own saveIndex. Prints load, build and save seconds and the peak RSS.
//
// Usage: bench_hnswlib_build_peer FILE.npy THREADS M EF_CONSTRUCTION OUT
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// (rows, cols) from a version 1 header "... 'shape': (N, D), ...".
bool read_npy(const char* path, size_t* n, size_t* dim, std::vector<float>* data) {
  std::ifstream in(path, std::ios::binary);
  char pre[10];
  if (!in.read(pre, 10) || std::memcmp(pre, "\x93NUMPY", 6) != 0 || pre[6] != 1) return false;
  const size_t hlen =
      static_cast<unsigned char>(pre[8]) | (static_cast<unsigned char>(pre[9]) << 8);
  std::string header(hlen, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(hlen))) return false;
  const size_t at = header.find("'shape': (");
  if (at == std::string::npos || header.find("'<f4'") == std::string::npos) return false;
  if (std::sscanf(header.c_str() + at, "'shape': (%zu, %zu)", n, dim) != 2) return false;
  data->resize(*n * *dim);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(data->data()),
                                   static_cast<std::streamsize>(data->size() * 4)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s FILE.npy THREADS M EF_CONSTRUCTION OUT\n", argv[0]);
    return 2;
  }
  const size_t threads = std::strtoull(argv[2], nullptr, 10);
  const size_t m = std::strtoull(argv[3], nullptr, 10);
  const size_t ef = std::strtoull(argv[4], nullptr, 10);
  auto t0 = std::chrono::steady_clock::now();
  size_t n = 0, dim = 0;
  std::vector<float> data;
  if (!read_npy(argv[1], &n, &dim, &data)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  for (size_t i = 0; i < n; ++i) {
    float* v = data.data() + i * dim;
    float s = 0;
    for (size_t j = 0; j < dim; ++j) s += v[j] * v[j];
    const float inv = s > 0 ? 1.0f / std::sqrt(s) : 1.0f;
    for (size_t j = 0; j < dim; ++j) v[j] *= inv;
  }
  const double load_s = since(t0);

  t0 = std::chrono::steady_clock::now();
  hnswlib::InnerProductSpace space(dim);
  hnswlib::HierarchicalNSW<float> index(&space, n, m, ef);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) index.addPoint(data.data() + i * dim, i);
    });
  }
  for (auto& th : pool) th.join();
  const double build_s = since(t0);

  t0 = std::chrono::steady_clock::now();
  index.saveIndex(argv[5]);
  const double save_s = since(t0);

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("hnswlib n=%zu dim=%zu threads=%zu M=%zu ef_construction=%zu\n", n, dim, threads, m,
              ef);
  std::printf("  load %.2fs  build %.2fs (%.0f vec/s)  save %.2fs  peak RSS %.0f MB\n", load_s,
              build_s, static_cast<double>(n) / build_s, save_s,
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
