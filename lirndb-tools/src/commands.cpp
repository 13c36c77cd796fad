// query, info and convert. build-index is in build_index.cpp.
#include "lirndb-tools/src/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/box.h"
#include "lirndb-tools/src/byte_source.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/io/vector_reader.h"
#include "lirndb-tools/src/path_text.h"
#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_bulk {

namespace idx = lirndb_index;
using lirndb_tools::Error;
using lirndb_tools::IoError;
using lirndb_tools::Outcome;
using lirndb_tools::quoted_text;
using lirndb_tools::write_stderr;

namespace {

void line(const std::string& text) {
  write_stderr(text + "\n");
}

// The loader's text says where decoding stopped; a record that ends early,
// or bytes that do not decode as one at all, are told first in plain words,
// with that text as the cause.
Error load_error(const std::filesystem::path& path, std::string text) {
  constexpr std::string_view kDecode = "Failed to load index: Deserialization failed: ";
  constexpr std::string_view kIo = "io error: ";
  if (text.rfind(kDecode, 0) != 0) return Error::msg(std::move(text));
  const std::string_view why = std::string_view(text).substr(kDecode.size());
  std::string plain;
  if (why.rfind(kIo, 0) != 0) {
    plain = quoted_text(path) + " is not an index file";
  } else if (why.substr(kIo.size()) == lirndb_tools::kFillError) {
    plain = quoted_text(path) + " is truncated";
  } else {
    return Error::msg(std::move(text));  // a damaged gzip stream says so itself
  }
  return Error::msg(std::move(text)).context(std::move(plain));
}

Outcome<std::shared_ptr<idx::HnswIndex>> load(const std::filesystem::path& path) {
  line("Loading index from " + quoted_text(path) + "...");
  auto loaded = lirndb_tools::load_index(path);
  if (loaded.index() == 1) return load_error(path, std::get<1>(std::move(loaded)));
  return std::get<0>(std::move(loaded));
}

// Creates or truncates `path` (0666 less the umask) and writes all of `bytes`.
Outcome<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  auto opened = lirndb_core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened.ok()) return IoError::from_errno(opened.error().value());
  lirndb_core::Fd fd = std::move(opened).value();
  auto written = lirndb_core::write_all(fd.get(), bytes);
  // The close is reported only when the write went through.
  auto closed = fd.close();
  if (!written.ok()) return IoError::from_errno(written.error().value());
  if (!closed.ok()) return IoError::from_errno(closed.error().value());
  return {};
}

}  // namespace

std::filesystem::path sidecar_path(const std::filesystem::path& output) {
  std::filesystem::path p = output;
  return p.replace_extension("json");
}

std::string sidecar_text(uint64_t n, uint64_t dim) {
  nlohmann::ordered_json j;
  j["n"] = n;
  j["dim"] = dim;
  j["metric"] = nullptr;
  return j.dump(2);
}

Outcome<void> query(const Query& a) {
  LIRNDB_ASSIGN_OR_RETURN(auto index, load(a.index));
  const idx::IndexStats stats = index->stats();
  line(fmt::format("Loaded: {} vectors, dimension {}", stats.num_nodes, stats.dimension));
  // The size is checked before anything is read, and only that much is read.
  LIRNDB_ASSIGN_OR_RETURN(const lirndb_core::Fd fd, lirndb_tools::open_regular_file(a.query));
  auto size = lirndb_tools::file_size_of(fd.get());
  const uint64_t dim = stats.dimension;
  if (!size.ok() || dim > UINT64_MAX / 4 || *size != dim * 4) {
    if (!size.ok()) return std::move(size).error();
    return Error::msg(fmt::format("Query size mismatch: expected {} bytes ({} dim), got {}",
                                  dim > UINT64_MAX / 4 ? UINT64_MAX : dim * 4, dim, *size));
  }
  std::string bytes(static_cast<size_t>(*size), '\0');
  auto read = lirndb_tools::read_exact(fd.get(), bytes.data(), *size);
  if (!read.ok()) return std::move(read).error();
  line(fmt::format("Searching for {} neighbors...", a.k));
  std::vector<float> q(dim);
  for (uint64_t i = 0; i < dim; ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b)
      bits |= uint32_t{static_cast<unsigned char>(bytes[i * 4 + b])} << (8 * b);
    std::memcpy(&q[i], &bits, 4);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto hits = index->search(q, a.k);
  if (!hits.ok()) return Error::msg("Search failed: " + hits.error());
  const auto d = std::chrono::steady_clock::now() - t0;
  const double ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
  std::string out = fmt::format("\nResults (in {:.2f}ms):\n", ms);
  size_t rank = 0;
  for (const auto& hit : *hits)
    out += fmt::format("  {:2}. ID: {:>12}  Distance: {:.6f}\n", ++rank,
                       idx::vector_id_to_string(hit.id), hit.distance);
  write_stderr(out);
  return {};
}

Outcome<void> info(const Info& a) {
  LIRNDB_ASSIGN_OR_RETURN(auto index, load(a.index));
  const idx::IndexStats stats = index->stats();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(a.index, ec);
  if (ec) return IoError::from_errno(ec.value());
  std::string out = "\n";
  out += lirndb_tools::box_top();
  out += "║" + std::string(21, ' ') + "INDEX INFORMATION" + std::string(24, ' ') + "║\n";
  out += lirndb_tools::box_separator();
  out += "║  File:          " + quoted_text(a.index) + "\n";
  out += fmt::format("║  Vectors:       {:>12}\n", stats.num_nodes);
  out += fmt::format("║  Dimension:     {:>12}\n", stats.dimension);
  out += fmt::format("║  Max Layer:     {:>12}\n", stats.max_layer);
  out += fmt::format("║  Avg Connections: {:>10.1f}\n", stats.avg_connections);
  out += fmt::format("║  File Size:     {:>10.1f} MB\n",
                     static_cast<double>(size) * (1.0 / 1024) * (1.0 / 1024));
  out += lirndb_tools::box_bottom();
  write_stderr(out);
  return {};
}

Outcome<void> convert(const Convert& a) {
  std::optional<lirndb_tools::VectorFormat> format;
  if (a.from_format) format = lirndb_tools::vector_format_from_str(*a.from_format);
  if (!format) format = lirndb_tools::vector_format_from_extension(a.input);
  line("Reading " + quoted_text(a.input) + "...");
  LIRNDB_ASSIGN_OR_RETURN(auto reader, lirndb_tools::open_vectors(a.input, format, a.dimension));
  line(fmt::format("  {} vectors × {} dimensions", reader.num_vectors(), reader.dimension()));
  std::string to = a.to_format;
  std::transform(to.begin(), to.end(), to.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (to != "raw_f32" && to != "raw" && to != "f32")
    return Error::msg("Unsupported output format: " + a.to_format);
  if (reader.dimension() == 0) return Error::msg("Vector dimension must be at least 1");
  // Creating the output truncates it: it must not be the input, and the
  // sidecar must be neither of the two.
  const std::filesystem::path sidecar = sidecar_path(a.output);
  using lirndb_tools::same_file;
  if (same_file(a.output, a.input))
    return Error::msg("Output " + quoted_text(a.output) + " is the input file");
  if (same_file(sidecar, a.output))
    return Error::msg("Sidecar path " + quoted_text(sidecar) + " is the output file");
  if (same_file(sidecar, a.input))
    return Error::msg("Sidecar path " + quoted_text(sidecar) + " is the input file");

  const auto values = reader.as_slice();
  LIRNDB_RETURN_IF_ERROR(write_file(
      a.output,
      std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes())));
  LIRNDB_RETURN_IF_ERROR(
      write_file(sidecar, sidecar_text(reader.num_vectors(), reader.dimension())));
  line("Wrote raw f32 to " + quoted_text(a.output));
  return {};
}

}  // namespace lirndb_bulk
