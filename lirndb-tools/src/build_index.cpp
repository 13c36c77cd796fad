// build-index: load, optionally reorder, insert in batches, save, summarise.
// Everything goes to standard error; the steps run in a fixed order and each
// failure ends the build at once.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/box.h"
#include "lirndb-tools/src/byte_source.h"
#include "lirndb-tools/src/command_checks.h"
#include "lirndb-tools/src/commands.h"
#include "lirndb-tools/src/guardrails.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/io/direct.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/raw.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/io/residency.h"
#include "lirndb-tools/src/io/vector_reader.h"
#include "lirndb-tools/src/ordering.h"
#include "lirndb-tools/src/path_text.h"
#include "lirndb-tools/src/progress.h"
#include "lirndb-tools/src/stderr_writer.h"
#include "lirndb-tools/src/worker_pool.h"

namespace lirndb_bulk {

namespace idx = lirndb_index;
using lirndb_tools::Error;
using lirndb_tools::Outcome;
using lirndb_tools::u128;
using lirndb_tools::write_stderr;

namespace {

constexpr double kMiB = 1048576.0;

void line(const std::string& text) {
  write_stderr(text + "\n");
}

double seconds(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1e9;
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point t0) {
  const auto d = std::chrono::steady_clock::now() - t0;
  return d.count() < 0 ? std::chrono::nanoseconds(0)
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

constexpr const char* kOrderingNames = "none, random_projection, rp, kmeans, coarse_kmeans, block";

void print_banner() {
  std::string out = "\n";
  out += lirndb_tools::box_top();
  out += "║" + std::string(10, ' ') + "LirnDB Bulk Index Builder" + std::string(27, ' ') + "║\n";
  out += "║" + std::string(10, ' ') + "High-Performance HNSW Construction" + std::string(18, ' ') +
         "║\n";
  out += lirndb_tools::box_bottom();
  out += "\n";
  write_stderr(out);
}

// The strategy an --ordering name selects: nullopt inside for "none",
// nullopt outside for a name that selects nothing (an empty one too).
std::optional<std::optional<lirndb_tools::OrderingStrategy>> ordering_from_name(std::string name) {
  using lirndb_tools::OrderingStrategy;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "rp" || name == "random_projection") return OrderingStrategy::RandomProjection();
  if (name == "kmeans" || name == "coarse_kmeans") return OrderingStrategy::CoarseKMeans(100);
  if (name == "block") return OrderingStrategy::BlockShuffle(1024);
  if (name == "none") return std::optional<OrderingStrategy>();
  return std::nullopt;
}

// The vector matrix: a view into a mapping or into an owned buffer.
struct Matrix {
  std::optional<lirndb_tools::VectorReader> mapped;
  std::vector<float> owned;
  std::span<const float> values;
  uint64_t n = 0;
  uint64_t dim = 0;
};

// Advice and one read per 4096-byte step, with the residency report.
void prefault_step(const void* start, uint64_t length, bool quiet) {
  write_stderr("Prefaulting memory region (--prefault)...\n");
  uint64_t pages = 0;
  uint64_t elapsed_ns = 0;
  if (length > 0) {
    const auto t0 = std::chrono::steady_clock::now();
    void* region = const_cast<void*>(start);
    if (::madvise(region, length, MADV_WILLNEED) != 0 && !quiet) {
      line(fmt::format(
          "[residency] madvise(WILLNEED) failed: {} (falling back to explicit prefault)",
          lirndb_tools::IoError::from_errno(errno).to_string()));
    }
    if (::madvise(region, length, MADV_RANDOM) != 0 && !quiet) {
      line(fmt::format("[residency] madvise(RANDOM) failed: {}",
                       lirndb_tools::IoError::from_errno(errno).to_string()));
    }
    if (quiet) {
      lirndb_tools::prefault_region(start, length);
    } else {
      const auto* p = static_cast<const volatile unsigned char*>(start);
      uint64_t last_report = 0;
      for (uint64_t off = 0; off < length; off += lirndb_tools::kPrefaultStep) {
        (void)p[off];
        if (off - last_report > 1048575) {
          write_stderr(fmt::format("\r[residency] Prefaulting... {:.0f}%",
                                   static_cast<double>(off) * 100.0 / static_cast<double>(length)));
          last_report = off;
        }
      }
      if (length % lirndb_tools::kPrefaultStep != 0) (void)p[length - 1];
      line(fmt::format("[residency] Prefaulted {:.1f} MB", static_cast<double>(length) / kMiB));
    }
    elapsed_ns = static_cast<uint64_t>(since(t0).count());
    pages = (length + lirndb_tools::kPrefaultStep - 1) / lirndb_tools::kPrefaultStep;
  }
  const double secs = static_cast<double>(elapsed_ns) / 1e9;
  const double mb_per_sec = elapsed_ns == 0 ? 0.0 : static_cast<double>(length) / kMiB / secs;
  if (quiet) return;
  if (length > 0)
    line(fmt::format("[residency] {} pages resident in {:.2f}s ({:.0f} MB/s)", pages, secs,
                     mb_per_sec));
  line(fmt::format("[residency] {}: {:.1f} MB, {} pages, {:.2f}s ({:.0f} MB/s)", "Prefault",
                   static_cast<double>(length) / kMiB, pages, secs, mb_per_sec));
}

// Drops from the process the pages of mapped input rows [0, rows) that lie
// wholly below the first row still to be inserted: the index holds its own
// copy of every row it has taken, so they are not read again (and a read
// would fault them back in from the file). The pages stay in the page
// cache. `*released` is the address up to which pages are dropped already.
// Only a hint: a failure leaves the pages where they are.
void release_inserted_rows(const Matrix& m, uint64_t rows, uintptr_t* released) {
  if (!m.mapped || m.values.empty()) return;
  const std::span<const std::byte> file = m.mapped->mapping().bytes();
  const auto* values = reinterpret_cast<const std::byte*>(m.values.data());
  // Rows copied out of a misaligned file are not in the mapping.
  if (values < file.data() || values >= file.data() + file.size()) return;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const uintptr_t from = std::max(*released, reinterpret_cast<uintptr_t>(file.data()));
  const uintptr_t to =
      reinterpret_cast<uintptr_t>(values + rows * m.dim * sizeof(float)) & ~(page - 1);
  if (to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  *released = to;
}

Outcome<Matrix> load_matrix(const BuildIndex& a) {
  Matrix m;
  // What the input is comes before what its name suggests: a directory
  // named anything is refused as one, not for its extension.
  const char* what = a.direct_read ? "Failed to load vectors" : "Failed to open vector file";
  if (lirndb_tools::exists_as_non_regular(a.input)) {
    return input_error(
        what, lirndb_tools::IoError::not_regular_file(lirndb_tools::quoted_text(a.input)), a.input);
  }
  if (a.direct_read) {
    write_stderr("Loading vectors via direct read (--direct-read)...\n");
    LIRNDB_ASSIGN_OR_RETURN(auto direct, lirndb_tools::load_vectors_direct(a.input, a.dimension));
    m.owned = std::move(direct.values);
    m.n = direct.n;
    m.dim = direct.dim;
    m.values = m.owned;
    return m;
  }
  // The name was checked before any work.
  std::optional<lirndb_tools::VectorFormat> format;
  if (a.format) format = lirndb_tools::vector_format_from_str(*a.format);
  if (!format) format = lirndb_tools::vector_format_from_extension(a.input);
  line(fmt::format("Loading vectors from {}...", lirndb_tools::quoted_text(a.input)));
  auto reader = lirndb_tools::open_vectors(a.input, format, a.dimension);
  if (!reader.ok()) return input_error(what, reader.error(), a.input);
  m.mapped.emplace(std::move(reader).value());
  m.n = m.mapped->num_vectors();
  m.dim = m.mapped->dimension();
  m.values = m.mapped->as_slice();
  if (a.prefault) prefault_step(m.values.data(), m.values.size_bytes(), a.quiet);
  return m;
}

// The id file, opened and its length checked before the vectors are
// loaded; nullopt inside without one. The mapping costs no memory until the
// ids are read.
Outcome<std::optional<lirndb_tools::IdReader>> open_id_file(const BuildIndex& a) {
  if (!a.ids) return std::optional<lirndb_tools::IdReader>();
  auto reader = lirndb_tools::open_ids(*a.ids);
  if (!reader.ok()) return input_error("Failed to open ID file", reader.error(), *a.ids);
  // A length that is not a multiple of 8 is not a file of u64 ids.
  if (const uint64_t size = reader->mapping().size(); size % 8 != 0) {
    return Error::msg(fmt::format("ID file {} is {} bytes long, not a multiple of 8",
                                  lirndb_tools::quoted_text(*a.ids), size));
  }
  return std::optional<lirndb_tools::IdReader>(std::move(reader).value());
}

// The ids of the rows in their final order: the row numbers, or the id
// file's values, taken through the ordering's permutation when there is one.
Outcome<std::vector<u128>> load_ids(const BuildIndex& a, const lirndb_tools::IdReader* id_file,
                                    uint64_t n, const std::vector<size_t>* perm,
                                    std::vector<u128> row_ids) {
  if (id_file == nullptr) return row_ids;
  line(fmt::format("Loading IDs from {}...", lirndb_tools::quoted_text(*a.ids)));
  const lirndb_tools::IdReader& reader = *id_file;
  if (reader.count() != n)
    return Error::msg(fmt::format("ID count mismatch: {} IDs vs {} vectors", reader.count(), n));
  const std::span<const uint64_t> file = reader.ids();
  // The index keeps one node per id: a repeated id would leave fewer
  // vectors in the index than the build reports.
  std::vector<uint64_t> sorted(file.begin(), file.end());
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
    return Error::msg(
        fmt::format("Duplicate ID in {}: {}", lirndb_tools::quoted_text(*a.ids), *dup));
  std::vector<u128> ids(n);
  for (uint64_t i = 0; i < n; ++i) ids[i] = file[perm ? (*perm)[i] : i];
  return ids;
}

idx::HnswConfig index_config(const BuildIndex& a) {
  idx::HnswConfig c;
  c.max_connections = a.max_connections;
  c.max_connections_layer0 =
      a.max_connections > UINT64_MAX / 2 ? UINT64_MAX : 2 * a.max_connections;
  c.ef_construction = a.ef_construction;
  c.ef_search = 500;
  c.level_multiplier = idx::kDefaultLevelMultiplier;
  c.metric = idx::DistanceMetric::Cosine;
  c.precision = idx::Precision::F32;
  c.rng_config = {true, true, true, true, false, false, false, 8, 8, 50000};
  return c;
}

// Before any work: the snapshot is renamed over the output at the end, so
// the output must not be an input, nor a device node or FIFO it would
// replace, and its directory must take a new file; the save's own error
// text tells the last.
Outcome<void> check_output(const BuildIndex& a) {
  const std::string out = lirndb_tools::quoted_text(a.output);
  LIRNDB_RETURN_IF_ERROR(check_replaceable("Output", a.output));
  if (lirndb_tools::same_file(a.output, a.input))
    return Error::msg("Output " + out + " is the input file");
  if (a.ids && lirndb_tools::same_file(a.output, *a.ids))
    return Error::msg("Output " + out + " is the ID file");
  if (auto problem = creation_problem(a.output)) return Error::msg("Failed to save: " + *problem);
  return {};
}

}  // namespace

Outcome<void> build_index(const BuildIndex& a) {
  if (a.batch_size == 0) return Error::msg("Batch size must be at least 1");
  // M 1 makes the level multiplier 1/ln M infinite, M 0 links nothing, and
  // ef_construction 0 finds no neighbours: each builds a useless index.
  if (a.max_connections < 2) return Error::msg("Max connections (-m) must be at least 2");
  if (a.ef_construction == 0) return Error::msg("ef_construction (-e) must be at least 1");
  // Names that select nothing are refused, not taken for the default.
  LIRNDB_RETURN_IF_ERROR(format_option(a.format, "--format"));
  const auto ordering = ordering_from_name(a.ordering);
  if (!ordering) {
    return Error::msg(fmt::format("Unknown ordering {}: --ordering accepts {}",
                                  lirndb_tools::quoted_text(std::string_view(a.ordering)),
                                  kOrderingNames));
  }
  std::optional<lirndb_tools::OrderingStrategy> strategy = *ordering;
  LIRNDB_RETURN_IF_ERROR(check_output(a));
  LIRNDB_ASSIGN_OR_RETURN(auto id_file, open_id_file(a));
  if (!a.quiet) print_banner();
  lirndb_tools::size_worker_pool(a.threads);

  LIRNDB_ASSIGN_OR_RETURN(Matrix m, load_matrix(a));
  const uint64_t n = m.n;
  const uint64_t dim = m.dim;
  line(fmt::format("  Vectors:   {}", n));
  line(fmt::format("  Dimension: {}", dim));
  line(fmt::format("  Size:      {:.1f} MB", static_cast<double>(n) * dim * 4 / kMiB));
  line("");
  if (dim == 0) return Error::msg("Vector dimension must be at least 1");

  std::vector<u128> row_ids(n);
  std::iota(row_ids.begin(), row_ids.end(), u128{0});
  std::vector<size_t> perm;
  if (strategy) {
    line("Computing locality-aware ordering...");
    if (strategy->kind == lirndb_tools::OrderingStrategy::Kind::CoarseKMeans)
      strategy->param = static_cast<size_t>(std::sqrt(static_cast<double>(n)));
    const auto t0 = std::chrono::steady_clock::now();
    perm = lirndb_tools::compute_ordering(*strategy, m.values, dim);
    const auto took = since(t0);
    line("  Strategy: " + strategy->debug_string());
    line(fmt::format("  Compute time: {:.2f}s", seconds(took)));
    auto permuted = lirndb_tools::apply_permutation(m.values, dim, row_ids, perm);
    m.mapped.reset();
    m.owned = std::move(permuted.vectors);
    m.values = m.owned;
    row_ids = std::move(permuted.ids);
  }
  LIRNDB_ASSIGN_OR_RETURN(std::vector<u128> ids,
                          load_ids(a, id_file ? &*id_file : nullptr, n, strategy ? &perm : nullptr,
                                   std::move(row_ids)));
  perm = {};
  id_file.reset();

  line("Building HNSW index...");
  line(fmt::format("  M:              {}", a.max_connections));
  line(fmt::format("  ef_construction: {}", a.ef_construction));
  line(fmt::format("  Batch size:     {}", a.batch_size));
  if (a.threads > 0) {
    line(fmt::format("  Threads:        {}", a.threads));
  } else {
    line(fmt::format("  Threads:        auto ({})", lirndb_tools::worker_pool_size()));
  }
  line("");
  auto index = std::make_shared<idx::HnswIndex>(dim, index_config(a));

  if (lirndb_tools::check_safe_mode()) line("  Safe mode: ENABLED (slower but guaranteed correct)");
  lirndb_tools::log_insert_path("insert_batch_contiguous", a.batch_size, dim);

  std::optional<lirndb_tools::FaultTelemetry> telemetry;
  if (a.telemetry) {
    line("Telemetry enabled (--telemetry): capturing page fault stats...");
    telemetry.emplace("HNSW Build");
  }

  const auto build_start = std::chrono::steady_clock::now();
  std::optional<lirndb_tools::ProgressReporter> progress;
  if (!a.quiet) progress.emplace(n, "Inserting");
  uint64_t total = 0;
  uintptr_t released = 0;
  for (uint64_t start = 0; start < n; start += a.batch_size) {
    const uint64_t rows = std::min(a.batch_size, n - start);
    auto inserted = index->insert_batch_contiguous(std::span<const u128>(ids).subspan(start, rows),
                                                   m.values.subspan(start * dim, rows * dim), dim);
    if (!inserted.ok()) return Error::msg("Insert failed: " + inserted.error());
    total += *inserted;
    release_inserted_rows(m, start + rows, &released);
    if (progress) progress->update(total);
  }
  if (progress) progress->finish();
  const auto build_time = since(build_start);
  if (telemetry) telemetry->finish().print();
  // The input and the ids are in the index now; the save needs neither.
  m = Matrix();
  ids = std::vector<u128>();

  line("");
  line(fmt::format("Saving index to {}...", lirndb_tools::quoted_text(a.output)));
  const auto save_start = std::chrono::steady_clock::now();
  // The save's texts do not name the file; a failure names it once here.
  if (auto err = lirndb_tools::save_index(*index, a.output))
    return Error::msg("Failed to save " + lirndb_tools::quoted_text(a.output) + ": " + *err);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(a.output, ec);
  if (ec) return lirndb_tools::IoError::from_errno(ec.value());
  const double save_secs = seconds(since(save_start));
  const double mb = static_cast<double>(size) / kMiB;
  line(fmt::format("Saved {:.1f} MB in {:.2f}s ({:.0f} MB/s)", mb, save_secs, mb / save_secs));

  lirndb_tools::print_perf_summary(total, dim, build_time, size);
  return {};
}

}  // namespace lirndb_bulk
