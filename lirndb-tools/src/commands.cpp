// query, info and convert. build-index is in build_index.cpp.
#include "lirndb-tools/src/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lirndb-index/src/hnsw.h"
#include "lirndb-tools/src/box.h"
#include "lirndb-tools/src/byte_source.h"
#include "lirndb-tools/src/command_checks.h"
#include "lirndb-tools/src/index_snapshot.h"
#include "lirndb-tools/src/io/format.h"
#include "lirndb-tools/src/io/regular_file.h"
#include "lirndb-tools/src/io/vector_reader.h"
#include "lirndb-tools/src/path_text.h"
#include "lirndb-tools/src/stderr_writer.h"
#include "lirndb-tools/src/termination.h"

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
// with that text as the cause. A file ends early only when it began as a
// snapshot: a short file of anything else is not one.
Error load_error(const std::filesystem::path& path, std::string text) {
  constexpr std::string_view kDecode = "Failed to load index: Deserialization failed: ";
  constexpr std::string_view kIo = "io error: ";
  if (text.rfind(kDecode, 0) != 0) return Error::msg(std::move(text));
  const std::string_view why = std::string_view(text).substr(kDecode.size());
  std::string plain;
  if (why.rfind(kIo, 0) != 0) {
    plain = quoted_text(path) + " is not an index file";
  } else if (why.substr(kIo.size()) == lirndb_tools::kFillError) {
    plain = quoted_text(path) +
            (lirndb_tools::begins_as_snapshot(path) ? " is truncated" : " is not an index file");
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

// A failed replacement names its file, as a failure to create it before
// the work does: "Failed to create file {path}: {system text}" when no new
// file could be made or given the name, "Failed to write file {path}:
// {system text}" when its bytes or its name did not reach the disk.
Error replace_error(const std::filesystem::path& path, const lirndb_core::ReplaceError& e) {
  using lirndb_core::ReplaceStep;
  const bool made = e.step != ReplaceStep::kCreate && e.step != ReplaceStep::kPublish;
  return Error::msg(fmt::format("Failed to {} file {}: {}", made ? "write" : "create",
                                quoted_text(path), lirndb_tools::os_error_text(e.code.value())));
}

// Writes convert's data file and its sidecar, each under a temporary name
// renamed over its path (lirndb_core::replace_file, as an index is saved),
// so the earlier pair stays whole when the new one cannot be written. The
// data's whole replacement runs inside the sidecar's, after the sidecar's
// bytes are written and synced: a full disk or a signal while the data is
// written leaves both earlier files. From the moment the data is synced
// until both names are in place, a terminating signal waits: the two
// renames are then one step, and a signal at any point of it finds the
// earlier pair or the new one, never one of each. A temporary is never
// left: the signal handlers remove those with names.
Outcome<void> write_outputs(const std::filesystem::path& output, std::string_view data,
                            const std::filesystem::path& sidecar, std::string_view sidecar_bytes) {
  std::optional<Error> data_error;
  std::optional<lirndb_tools::TerminationDeferral> publishing;
  auto sidecar_written = lirndb_core::replace_file(sidecar, [&](int fd) -> lirndb_core::SysStatus {
    LIRNDB_RETURN_IF_ERROR(lirndb_core::write_all(fd, sidecar_bytes));
    LIRNDB_RETURN_IF_ERROR(lirndb_core::fsync_fd(fd));
    auto written = lirndb_core::replace_file(output, [&](int data_fd) -> lirndb_core::SysStatus {
      LIRNDB_RETURN_IF_ERROR(lirndb_core::write_all(data_fd, data));
      // The long sync, still open to signals; replace_file's own has
      // nothing left to do.
      LIRNDB_RETURN_IF_ERROR(lirndb_core::fsync_fd(data_fd));
      publishing.emplace();
      return {};
    });
    if (written.ok()) return {};
    data_error = replace_error(output, written.error());
    // A data file in place whose name is not yet durable still gets its
    // sidecar; the failure is reported after.
    if (written.error().step == lirndb_core::ReplaceStep::kSyncDirectory) return {};
    return std::error_code();  // told by data_error
  });
  publishing.reset();  // a signal that came meanwhile ends the process here
  if (data_error) return *std::move(data_error);
  if (!sidecar_written.ok()) return replace_error(sidecar, sidecar_written.error());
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
  // Counts the index keeps: stats() would walk every node for figures not printed here.
  const uint64_t dim = index->dimension();
  line(fmt::format("Loaded: {} vectors, dimension {}", index->len(), dim));
  // The size is checked before anything is read, and only that much is read.
  auto query_error = [&](const IoError& e) {
    return Error(e).context("Failed to read query file " + quoted_text(a.query));
  };
  auto opened = lirndb_tools::open_regular_file(a.query);
  if (!opened.ok()) return query_error(opened.error());
  const lirndb_core::Fd fd = std::move(opened).value();
  auto size = lirndb_tools::file_size_of(fd.get());
  if (!size.ok() || dim > UINT64_MAX / 4 || *size != dim * 4) {
    if (!size.ok()) return query_error(size.error());
    return Error::msg(fmt::format("Query size mismatch: expected {} bytes ({} dim), got {}",
                                  dim > UINT64_MAX / 4 ? UINT64_MAX : dim * 4, dim, *size));
  }
  std::string bytes(static_cast<size_t>(*size), '\0');
  auto read = lirndb_tools::read_exact(fd.get(), bytes.data(), *size);
  if (!read.ok()) return query_error(read.error());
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
  LIRNDB_ASSIGN_OR_RETURN(auto format, format_option(a.from_format, "--from-format"));
  if (!format) format = lirndb_tools::vector_format_from_extension(a.input);
  // The outputs are renamed over their paths at the end. Before the input is
  // read: they must be neither an input nor a file the rename would replace
  // with a regular one, and their directory must take a new file.
  const std::filesystem::path sidecar = sidecar_path(a.output);
  using lirndb_tools::same_file;
  LIRNDB_RETURN_IF_ERROR(check_replaceable("Output", a.output));
  LIRNDB_RETURN_IF_ERROR(check_replaceable("Sidecar path", sidecar));
  if (same_file(a.output, a.input))
    return Error::msg("Output " + quoted_text(a.output) + " is the input file");
  if (same_file(sidecar, a.output))
    return Error::msg("Sidecar path " + quoted_text(sidecar) + " is the output file");
  if (same_file(sidecar, a.input))
    return Error::msg("Sidecar path " + quoted_text(sidecar) + " is the input file");
  if (auto problem = creation_problem(a.output)) return Error::msg(*std::move(problem));

  // What the input is comes before what its name suggests, as in build-index.
  constexpr std::string_view kOpenFailed = "Failed to open vector file";
  if (lirndb_tools::exists_as_non_regular(a.input)) {
    return input_error(kOpenFailed, IoError::not_regular_file(quoted_text(a.input)), a.input);
  }
  line("Reading " + quoted_text(a.input) + "...");
  if (!format) {  // the reader's own text names build-index's option
    return input_error(kOpenFailed,
                       lirndb_tools::ToolsError::InvalidFormat(
                           "Could not detect format from extension. Use --from-format"),
                       a.input);
  }
  auto opened = lirndb_tools::open_vectors(a.input, format, a.dimension);
  if (!opened.ok()) return input_error(kOpenFailed, opened.error(), a.input);
  const lirndb_tools::VectorReader reader = std::move(opened).value();
  line(fmt::format("  {} vectors × {} dimensions", reader.num_vectors(), reader.dimension()));
  std::string to = a.to_format;
  std::transform(to.begin(), to.end(), to.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (to != "raw_f32" && to != "raw" && to != "f32")
    return Error::msg("Unsupported output format: " + a.to_format);
  if (reader.dimension() == 0) return Error::msg("Vector dimension must be at least 1");

  const auto values = reader.as_slice();
  LIRNDB_RETURN_IF_ERROR(write_outputs(
      a.output, std::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes()),
      sidecar, sidecar_text(reader.num_vectors(), reader.dimension())));
  line("Wrote raw f32 to " + quoted_text(a.output));
  return {};
}

}  // namespace lirndb_bulk
