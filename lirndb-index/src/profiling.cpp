/*
 * Collects timings of named spans and reports them as a table on stderr and a JSON file. Starting
 * a timer pushes an entry on the calling thread's stack; stopping one pops the top entry, charges
 * its time to the enclosing entry and files total and self time in a process-wide collector. The
 * collector keeps one map for the process and, if asked to, one per thread, each kind behind its
 * own mutex. Reports work on copies, so text is built and written without holding those locks. The
 * switches come from the environment, read once on first use, but a main switch the host has
 * already set is left alone.
 */
#include "lirndb-index/src/profiling.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "lirndb-core/env.h"
#include "lirndb-core/posix_file.h"
#include "lirndb-core/stderr_sink.h"
#include "lirndb-core/table_room.h"
#include "lirndb-core/utf8.h"

namespace lirndb_index {

namespace {

constexpr char kDefaultProfilePath[] = "/tmp/lirndb_profile.json";
constexpr size_t kSummaryRows = 15;
constexpr size_t kNameCell = 30;
constexpr size_t kNameCut = 27;

// The switch: bit 0 is the state; bit 1 says the host set it, after which
// the first-use reading leaves it alone.
constexpr uint8_t kOn = 1;
// Makes the switch nonzero even when the host turns profiling off, which tells "set to off" apart
// from "not yet read".
constexpr uint8_t kSetByHost = 2;
std::atomic<uint8_t> g_switch{0};
std::atomic<bool> g_per_thread{false};
std::once_flag g_init;

// Both switch readers call this first, and call_once makes later calls cheap. Nothing called in
// here may ask profiling_enabled() or profiling_per_thread(), since re-entering the same once_flag
// would deadlock.
void run_init() {
  std::call_once(g_init, [] {
    g_per_thread.store(lirndb_core::env_switch_on("LIRNDB_PROFILING_PER_THREAD"),
                       std::memory_order_relaxed);
    uint8_t untouched = 0;
    // The exchange succeeds only while the switch is still 0. If the host stored 2 or 3 earlier,
    // or does so while the environment is being read, that value stands.
    g_switch.compare_exchange_strong(untouched,
                                     lirndb_core::env_switch_on("LIRNDB_PROFILING") ? kOn : 0);
    if (g_switch.load() & kOn) {
      const std::string line =
          fmt::format("[LIRNDB] Profiling enabled. Output: {}\n", get_profile_path());
      lirndb_core::write_stderr(line);
    }
  });
}

uint64_t nanos_since(std::chrono::steady_clock::time_point t) {
  const auto d = std::chrono::steady_clock::now() - t;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Clamped before the cast, as a negative count would turn into a huge unsigned duration.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

// The builtin returns true on overflow, and the sum then sticks at the largest value instead of
// wrapping to a small one.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// "ThreadId(N)", N numbering threads from 1 in order of their first record.
const std::string& thread_key() {
  static std::atomic<uint64_t> next{1};
  // Being thread_local, the key is built once per thread, on its first use; the shared counter
  // keeps numbers unique, and relaxed order suffices because no other data hangs on it.
  thread_local const std::string key =
      fmt::format("ThreadId({})", next.fetch_add(1, std::memory_order_relaxed));
  return key;
}

// A timer that has started but not stopped. child_ns adds up the totals of the spans nested
// directly inside it; deeper spans are already contained in those totals, so they are not counted
// twice.
struct OpenSpan {
  std::string name;
  std::chrono::steady_clock::time_point start;
  uint64_t child_ns;
};

// One stack per thread, so no lock is needed, and spans nest only within their own thread. The
// last element is the innermost open span.
std::vector<OpenSpan>& span_stack() {
  thread_local std::vector<OpenSpan> stack;
  return stack;
}

// Entries of `ops`, largest total first, equal totals by name.
std::vector<const OpStatsMap::value_type*> sorted_by_total(const OpStatsMap& ops) {
  // The pointers refer to elements of ops, so they hold only while the map is neither changed nor
  // destroyed.
  std::vector<const OpStatsMap::value_type*> v;
  v.reserve(ops.size());
  for (const auto& e : ops) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
    if (a->second.total_ns != b->second.total_ns) return a->second.total_ns > b->second.total_ns;
    // Names are unique keys, so this makes the order complete and the output independent of the
    // map's iteration order.
    return a->first < b->first;
  });
  return v;
}

// The box-drawing characters take several bytes in UTF-8, so std::string's count-and-char
// constructor cannot repeat them.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The name cell of a summary row: at most 30 characters, long names cut back
// to 27 bytes (on a character boundary) and "...".
std::string name_cell(std::string_view name) {
  std::string cell;
  if (name.size() > kNameCell) {
    cell = std::string(name.substr(0, lirndb_core::utf8_prefix_length(name, kNameCut))) + "...";
  } else {
    cell = std::string(name);
  }
  // Padding counts characters, not bytes, so names with multi-byte characters still fill 30. A
  // 31-byte ASCII name becomes 27 + 3 = 30 characters and needs no padding.
  const size_t chars = lirndb_core::utf8_length(cell);
  if (chars < kNameCell) cell.append(kNameCell - chars, ' ');
  return cell;
}

void append_json_string(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
    // below; as unsigned they are copied through, which keeps UTF-8 sequences whole.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        if (c < 0x20) {
          *out += fmt::format("\\u{:04x}", c);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Divides num by den and then by scale, giving 0 for an empty denominator so that no NaN or
// infinity reaches the JSON. per(1500000, 3, 1000) is 500.0, a mean in microseconds; a den of 1
// just converts the unit.
double per(uint64_t num, uint64_t den, double scale) {
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den) / scale;
}

// Appends the members of a JSON object without its braces, which the caller writes. The last entry
// gets no trailing comma, as JSON does not allow one.
void append_operations(std::string* out, const OpStatsMap& ops, size_t indent) {
  const std::string pad(indent, ' ');
  const std::string field_pad(indent + 2, ' ');
  const auto sorted = sorted_by_total(ops);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const std::string& name = sorted[i]->first;
    const OpStats& s = sorted[i]->second;
    *out += pad;
    append_json_string(out, name);
    *out += ": {\n";
    *out += fmt::format("{}\"count\": {},\n", field_pad, s.count);
    *out += fmt::format("{}\"total_ms\": {:.3f},\n", field_pad, per(s.total_ns, 1, 1e6));
    *out += fmt::format("{}\"self_ms\": {:.3f},\n", field_pad, per(s.self_ns, 1, 1e6));
    *out += fmt::format("{}\"mean_us\": {:.2f},\n", field_pad, per(s.total_ns, s.count, 1000));
    *out += fmt::format("{}\"mean_self_us\": {:.2f},\n", field_pad, per(s.self_ns, s.count, 1000));
    *out += fmt::format("{}\"min_us\": {:.2f},\n", field_pad, per(s.min_ns, 1, 1000));
    *out += fmt::format("{}\"max_us\": {:.2f},\n", field_pad, per(s.max_ns, 1, 1000));
    // The per-item mean is written only when it would differ in meaning from mean_us. With count
    // 4, item_count 100 and 2000000 ns in total, mean_us is 500.00 and per_item_us is 20.00.
    if (s.item_count != 0 && s.item_count != s.count) {
      *out += fmt::format("{}\"item_count\": {},\n", field_pad, s.item_count);
      *out += fmt::format("{}\"per_item_us\": {:.2f}\n", field_pad,
                          per(s.total_ns, s.item_count, 1000));
    } else {
      *out += fmt::format("{}\"item_count\": {}\n", field_pad, s.item_count);
    }
    *out += pad;
    *out += i + 1 < sorted.size() ? "},\n" : "}\n";
  }
}

// Writes all of `text` to `fd`; false with *error on the first failure.
}  // namespace

// ---------------------------------------------------------------- stats

void OpStats::add(uint64_t total, uint64_t self, uint64_t items) {
  count += 1;
  total_ns += total;
  self_ns += self;
  // A min_ns of 0 counts as not yet set, so the first total replaces it; otherwise no positive
  // total could ever be smaller.
  if (min_ns == 0 || total < min_ns) min_ns = total;
  if (total > max_ns) max_ns = total;
  item_count += items;
}

ProfileCollector::ProfileCollector(bool per_thread)
    : per_thread_(per_thread), start_time_(std::chrono::steady_clock::now()) {}

namespace {

// The statistics of `name` in `ops`, inserted when absent. Throws
// std::bad_alloc with `ops` as it was: the key is made before the map is
// touched and the map's growth is made aside.
OpStats& stats_of(OpStatsMap& ops, std::string_view name) {
  auto it = ops.find(absl::string_view(name.data(), name.size()));
  if (it != ops.end()) return it->second;
  std::string key(name);
  lirndb_core::make_room(ops);
  return ops.try_emplace(std::move(key)).first->second;
}

}  // namespace

// Files the span in the process-wide map and then, if per_thread_ is set, in the calling thread's
// map. The two mutexes are taken one after the other and never together, so there is no lock order
// to keep. Each half has its own try block, so failing to file in the first map does not prevent
// the second.
void ProfileCollector::record_span_with_count(std::string_view name, uint64_t total_ns,
                                              uint64_t self_ns, uint64_t item_count) {
  // A span that cannot be filed for want of memory is dropped; nothing
  // filed before is lost.
  try {
    std::lock_guard<std::mutex> lock(ops_mu_);
    stats_of(operations_, name).add(total_ns, self_ns, item_count);
  } catch (const std::bad_alloc&) {
  }
  if (!per_thread_) return;
  try {
    const std::string& key = thread_key();
    std::lock_guard<std::mutex> lock(threads_mu_);
    // std::map's insertion leaves the map as it was when it throws.
    stats_of(per_thread_stats_[key], name).add(total_ns, self_ns, item_count);
  } catch (const std::bad_alloc&) {
  }
}

namespace {

// A copy of `ops` that throws std::bad_alloc cleanly: the map's own copy
// marks a slot full before it builds the element there, and a key that
// cannot be copied leaves a slot the copy's destructor frees as a string.
OpStatsMap copy_stats(const OpStatsMap& ops) {
  OpStatsMap copy;
  lirndb_core::make_room(copy, ops.size());
  for (const auto& [name, stats] : ops) {
    std::string key = name;
    copy.try_emplace(std::move(key), stats);
  }
  return copy;
}

}  // namespace

// Returns a copy made under the lock, so callers can sort and print it while other threads go on
// recording.
OpStatsMap ProfileCollector::get_stats() const {
  std::lock_guard<std::mutex> lock(ops_mu_);
  return copy_stats(operations_);
}

PerThreadStats ProfileCollector::get_per_thread_stats() const {
  std::lock_guard<std::mutex> lock(threads_mu_);
  PerThreadStats copy;
  for (const auto& [thread, ops] : per_thread_stats_) copy.emplace(thread, copy_stats(ops));
  return copy;
}

// Counted from the collector's construction, which for the shared collector is the first call of
// profile_collector(), not the start of the process.
double ProfileCollector::elapsed_ms() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count() *
         1000.0;
}

void ProfileCollector::print_summary() const {
  const OpStatsMap ops = get_stats();
  const std::string text = format_summary(ops, elapsed_ms());
  lirndb_core::write_stderr(text);
}

// Sets *error only when it returns false, and error must not be null. The process-wide and
// per-thread figures are copied under separate locks, so a span recorded in between can appear in
// the second and not in the first.
bool ProfileCollector::write_profile(std::string* error) const {
  const OpStatsMap ops = get_stats();
  const double elapsed = elapsed_ms();
  PerThreadStats threads;
  if (per_thread_) threads = get_per_thread_stats();
  const std::string path = get_profile_path();
  // Made before the file is opened (and cut): a text that cannot be made
  // leaves an earlier profile whole.
  const std::string text = format_profile_json(ops, per_thread_ ? &threads : nullptr, elapsed);
  const std::string line = fmt::format("[LIRNDB] Profile written to: {}\n", path);

  // Never through a symlink (the default path lies in world-writable /tmp),
  // and nothing is cut before the file is known to be a regular one: a link,
  // FIFO or device there is left as it is.
  lirndb_core::SysResult<lirndb_core::Fd> fd = lirndb_core::open_for_rewrite(path);
  if (!fd.ok()) {
    *error = fd.error().value() == EINVAL
                 ? fmt::format("cannot create {}: not a regular file", path)
                 : fmt::format("cannot create {}: {}", path, fd.error().message());
    return false;
  }
  const lirndb_core::SysStatus written = lirndb_core::write_all(fd->get(), text);
  // The descriptor is closed before the result is examined, so the failure path below leaves it
  // closed as well.
  fd->reset();
  if (!written.ok()) {
    *error = fmt::format("cannot write {}: {}", path, written.error().message());
    return false;
  }
  lirndb_core::write_stderr(line);
  return true;
}

// ---------------------------------------------------------------- switches

bool profiling_enabled() {
  run_init();
  return (g_switch.load(std::memory_order_relaxed) & kOn) != 0;
}

bool profiling_per_thread() {
  run_init();
  return g_per_thread.load(std::memory_order_relaxed);
}

// Overwrites whatever the switch held. Called before the first reading, it makes the exchange in
// run_init() fail; called later, it replaces the value taken from the environment.
void set_profiling_enabled(bool on) {
  g_switch.store(static_cast<uint8_t>(kSetByHost | (on ? kOn : 0)), std::memory_order_relaxed);
}

ProfileCollector& profile_collector() {
  // Never destroyed: threads may still record while the process exits.
  static ProfileCollector* collector = new ProfileCollector(profiling_per_thread());
  return *collector;
}

std::string get_profile_path() {
  return lirndb_core::env_text("LIRNDB_PROFILE_FILE").value_or(kDefaultProfilePath);
}

// ---------------------------------------------------------------- spans

Timer Timer::start(std::string_view name) {
  if (profiling_enabled()) {
    span_stack().push_back(OpenSpan{std::string(name), std::chrono::steady_clock::now(), 0});
  }
  // The timer also carries its own start time, even with profiling off, so a stop that finds no
  // matching stack entry still has a duration to record.
  return Timer(name, std::chrono::steady_clock::now());
}

// With profiling on, pops the innermost span and, if the name matches, uses its start and child
// time. If an outer span lasts 100 ns and an inner one 30 ns, the inner stop adds 30 to the outer
// entry's child_ns, and the outer stop then files total 100 and self 70.
void Timer::stop_with_count(uint64_t item_count) && {
  const uint64_t elapsed = nanos_since(start_);
  if (!profiling_enabled()) return;
  uint64_t total = elapsed;
  uint64_t child = 0;
  std::vector<OpenSpan>& stack = span_stack();
  if (!stack.empty()) {
    OpenSpan top = std::move(stack.back());
    stack.pop_back();
    if (top.name == name_) {
      total = nanos_since(top.start);
      child = top.child_ns;
      if (!stack.empty()) stack.back().child_ns = saturating_add(stack.back().child_ns, total);
    }
  }
  // Kept at 0 when the children add up to more than the total, since the unsigned subtraction
  // would wrap.
  const uint64_t self = child > total ? 0 : total - child;
  profile_collector().record_span_with_count(name_, total, self, item_count);
}

// Files a span that the host has timed itself. It does not touch the span stack, so self equals
// total and no enclosing timer has the time deducted. The name must end in a null byte.
void record_host_span(const char* name, uint64_t duration_ns, uint64_t count) {
  if (!profiling_enabled() || name == nullptr) return;
  const std::string_view n(name);
  // JSON text has to be valid UTF-8, and append_json_string() copies high bytes unchanged, so a
  // malformed name is dropped here.
  if (!lirndb_core::is_valid_utf8(n)) return;
  profile_collector().record_span_with_count(n, duration_ns, duration_ns, count);
}

// Prints the table first, so the figures still reach stderr when the file cannot be written; the
// error text is discarded.
void dump_profile() {
  if (!profiling_enabled()) return;
  const ProfileCollector& c = profile_collector();
  c.print_summary();
  std::string ignored;
  (void)c.write_profile(&ignored);
}

// ---------------------------------------------------------------- outputs

std::string format_summary(const OpStatsMap& operations, double elapsed_ms) {
  const std::string h74 = repeat("═", 74);
  auto rule = [](std::string_view left, std::string_view mid, std::string_view right,
                 size_t fourth) {
    return fmt::format("{}{}{}{}{}{}{}{}{}{}{}\n", left, repeat("═", 32), mid, repeat("═", 9), mid,
                       repeat("═", 10), mid, repeat("═", fourth), mid, repeat("═", 10), right);
  };
  std::string out = "\n";
  out += fmt::format("╔{}╗\n", h74);
  out += fmt::format("║{}LirnDB HNSW Profiling Summary{}║\n", std::string(21, ' '),
                     std::string(24, ' '));
  out += fmt::format("╠{}╣\n", h74);
  out += fmt::format("║ Total elapsed: {:8.2f} ms{}║\n", elapsed_ms, std::string(46, ' '));
  out += rule("╠", "╦", "╣", 10);
  out += fmt::format("║{:<32}║  Count  ║ Total ms ║  Self ms ║ Items    ║\n", " Operation");
  out += rule("╠", "╬", "╣", 10);
  const auto sorted = sorted_by_total(operations);
  // Rows come largest total first, so the cut at 15 drops the operations with the smallest totals.
  // The JSON output has no such limit.
  for (size_t i = 0; i < sorted.size() && i < kSummaryRows; ++i) {
    const OpStats& s = sorted[i]->second;
    out += fmt::format("║ {} ║ {:>7} ║ {:>8.2f} ║ {:>7.1f} ║ {:>8} ║\n",
                       name_cell(sorted[i]->first), s.count, static_cast<double>(s.total_ns) / 1e6,
                       static_cast<double>(s.self_ns) / 1e6, s.item_count);
  }
  out += rule("╚", "╩", "╝", 9);
  out += "\n";
  return out;
}

std::string format_profile_json(const OpStatsMap& operations, const PerThreadStats* per_thread,
                                double elapsed_ms) {
  std::string out = "{\n";
  out += fmt::format("  \"total_elapsed_ms\": {:.2f},\n", elapsed_ms);
  out += "  \"operations\": {\n";
  append_operations(&out, operations, 4);
  out += "  }\n";
  // The comma is written in front of the threads member because the operations object was closed
  // without one; without per-thread data the text stays valid JSON.
  if (per_thread != nullptr) {
    out += ",  \"threads\": {\n";
    size_t i = 0;
    for (const auto& [key, ops] : *per_thread) {
      out += "    ";
      append_json_string(&out, key);
      out += ": {\n";
      append_operations(&out, ops, 6);
      out += ++i < per_thread->size() ? "    },\n" : "    }\n";
    }
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

}  // namespace lirndb_index
