// A sweep of one call over failed allocations: for each N the call runs in
// a child of its own with the N-th allocation failing (once, or from there
// on), then the child checks, with the heap whole again, that the call left
// everything sound. The child reports over a pipe; a crash, a hang (no
// report within the deadline) and a wrong answer each fail the sweep with
// the call's name and the N.
//
// Which N: every N from 1 to the call's own allocation count (learned in a
// first child, unarmed) up to 200, and above 200 a seeded sample. A plain
// run takes a few N spread over the count (the CI share); with
// LIRNDB_OOM_SWEEP=full in the environment, every N up to 200 and 300
// samples above. The seed and the N are printed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_injector.h"

namespace lirndb_test::oom {

// One call under test. An object is made in each child, so it may hold
// handles and state between its three steps.
class Case {
 public:
  virtual ~Case() = default;
  // Unarmed: builds what the call needs, in `dir` (an empty directory of
  // the child's own). False, with the reason in *why, when it cannot.
  virtual bool prepare(const std::string& dir, std::string* why) = 0;
  // Armed: the call under test; true when it reported success.
  virtual bool call() = 0;
  // Unarmed again: "" when everything holds after the call (its effect
  // present exactly when it reported success, the handle working, a reopen
  // working, nothing of another process lost), else what does not.
  virtual std::string check(bool succeeded) = 0;
};

using CaseFactory = std::function<std::unique_ptr<Case>()>;

struct Options {
  // Each child's time to report, prepare and check included.
  std::chrono::milliseconds deadline{30000};
  // N tried in a plain run, spread over the call's count.
  int plain_points = 10;
  // Children run at once.
  unsigned parallel = std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U);
};

inline bool full_sweep() {
  const char* v = std::getenv("LIRNDB_OOM_SWEEP");
  return v != nullptr && std::strcmp(v, "full") == 0;
}

namespace detail {

// What a child sends: fixed size, one write (below PIPE_BUF).
struct Report {
  int64_t count = 0;  // allocations counted (count run), or 0
  uint8_t succeeded = 0;
  uint8_t fired = 0;
  char problem[400] = {};  // "" when sound
};

inline void send_report(int fd, const Report& r) {
  if (::write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(91);
}

inline void set_problem(Report* r, const std::string& what) {
  std::snprintf(r->problem, sizeof r->problem, "%s", what.c_str());
}

// A fresh directory for one child, removed by the parent. In memory where
// the machine has a tmpfs: thousands of children each make a database, and
// their fsyncs on a disk would be most of the sweep's time.
inline std::string make_dir() {
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  char tmpl[64];
  std::snprintf(tmpl, sizeof tmpl, "%s/lirndb_oom_XXXXXX", shm ? "/dev/shm" : "/tmp");
  const char* d = ::mkdtemp(tmpl);
  return d == nullptr ? std::string() : std::string(d) + "/db";
}

inline void remove_dir(const std::string& db_dir) {
  const std::string parent = db_dir.substr(0, db_dir.rfind('/'));
  if (parent.find("/lirndb_oom_") == std::string::npos) return;
  std::error_code ec;
  std::filesystem::remove_all(parent, ec);
}

// In the child: the case's three steps. n == 0 counts only.
[[noreturn]] inline void run_child(const CaseFactory& make, const std::string& dir, int64_t n,
                                   alloc::Failure failure, int fd) {
  Report r;
  std::unique_ptr<Case> c = make();
  std::string why;
  if (!c->prepare(dir, &why)) {
    set_problem(&r, "the fixture could not be made: " + why);
    send_report(fd, r);
    ::_exit(0);
  }
  if (n == 0) {
    alloc::count_only();
  } else {
    alloc::arm(n, failure);
  }
  const bool ok = c->call();
  r.fired = alloc::fired() ? 1 : 0;
  r.count = alloc::disarm();
  r.succeeded = ok ? 1 : 0;
  set_problem(&r, c->check(ok));
  if (n == 0 && !ok && r.problem[0] == '\0')
    set_problem(&r, "the call failed with nothing failing");
  c.reset();
  send_report(fd, r);
  ::_exit(0);
}

struct Running {
  pid_t pid = -1;
  int fd = -1;
  std::string dir;
  int64_t n = 0;
  alloc::Failure failure = alloc::Failure::kOnce;
  std::chrono::steady_clock::time_point started;
};

inline const char* failure_name(alloc::Failure f) {
  return f == alloc::Failure::kOnce ? "once" : "persistent";
}

inline Running start(const CaseFactory& make, int64_t n, alloc::Failure failure) {
  Running r;
  r.n = n;
  r.failure = failure;
  r.dir = make_dir();
  int fds[2];
  if (r.dir.empty() || ::pipe(fds) != 0) return r;
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  r.pid = ::fork();
  if (r.pid == 0) {
    // A child outlives no sweep: when the test is killed (a timeout), its
    // children go with it instead of running on, orphaned, beside the next.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(92);
    ::close(fds[0]);
    run_child(make, r.dir, n, failure, fds[1]);
  }
  ::close(fds[1]);
  r.fd = fds[0];
  r.started = std::chrono::steady_clock::now();
  return r;
}

// Waits for the child's report (or its end, or the deadline); "" when the
// call was sound, else the problem. *report gets what the child sent.
inline std::string finish(Running& r, const Options& opt, Report* report) {
  if (r.pid <= 0) return "the child could not be started";
  std::string problem;
  Report got;
  bool have = false;
  for (;;) {
    const auto left = opt.deadline - (std::chrono::steady_clock::now() - r.started);
    const int ms = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    pollfd p{r.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(r.pid, SIGKILL);
      problem =
          std::string("hung (no report within ") + std::to_string(opt.deadline.count()) + " ms)";
      break;
    }
    have = ::read(r.fd, &got, sizeof got) == static_cast<ssize_t>(sizeof got);
    break;
  }
  ::close(r.fd);
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  if (problem.empty()) {
    if (WIFSIGNALED(status)) {
      problem = std::string("crashed (signal ") + std::to_string(WTERMSIG(status)) + ")";
    } else if (!have) {
      problem = std::string("ended without a report (status ") +
                std::to_string(WEXITSTATUS(status)) + ")";
    } else if (got.problem[0] != '\0') {
      problem = std::string(got.succeeded ? "succeeded" : "failed") + ", then: " + got.problem;
    }
  }
  if (have) *report = got;
  remove_dir(r.dir);
  return problem;
}

// The N to try for a call of `count` allocations.
inline std::vector<int64_t> plan(int64_t count, bool full, const Options& opt, uint64_t seed) {
  std::set<int64_t> ns;
  std::mt19937_64 rng(seed);
  if (full) {
    for (int64_t n = 1; n <= std::min<int64_t>(count, 200); ++n) ns.insert(n);
    if (count > 200) {
      std::uniform_int_distribution<int64_t> above(201, count);
      for (int i = 0; i < 300; ++i) ns.insert(above(rng));
    }
  } else {
    // The first allocations (where set-up fails), the last, and points
    // spread between them with a seeded jitter.
    ns.insert(1);
    ns.insert(count);
    const int points = std::max(2, opt.plain_points);
    for (int i = 1; i < points - 1; ++i) {
      const int64_t lo = 1 + (count * i) / points;
      const int64_t hi = std::max(lo, (count * (i + 1)) / points);
      std::uniform_int_distribution<int64_t> in(lo, hi);
      ns.insert(std::clamp<int64_t>(in(rng), 1, count));
    }
  }
  return {ns.begin(), ns.end()};
}

}  // namespace detail

// Runs the sweep of one call; returns one line per unsound run, each
// naming the call, the N and the failure kind.
inline std::vector<std::string> sweep(const std::string& name, const CaseFactory& make,
                                      const Options& opt = {}) {
  using detail::Report;
  std::vector<std::string> problems;
  Report counted;
  {
    detail::Running r = detail::start(make, 0, alloc::Failure::kOnce);
    const std::string p = detail::finish(r, opt, &counted);
    if (!p.empty()) return {name + " unarmed: " + p};
  }
  const int64_t count = std::max<int64_t>(1, counted.count);
  const bool full = full_sweep();
  const uint64_t seed =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::vector<int64_t> ns = detail::plan(count, full, opt, seed);
  std::printf("[ sweep    ] %s: %lld allocations, %zu N (%s, seed %llu)\n", name.c_str(),
              static_cast<long long>(count), ns.size(), full ? "full" : "sampled",
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  struct Job {
    int64_t n;
    alloc::Failure failure;
  };
  std::vector<Job> jobs;
  for (int64_t n : ns) {
    jobs.push_back({n, alloc::Failure::kOnce});
    jobs.push_back({n, alloc::Failure::kPersistent});
  }
  std::vector<detail::Running> running;
  size_t next = 0;
  while (next < jobs.size() || !running.empty()) {
    while (next < jobs.size() && running.size() < std::max(1U, opt.parallel)) {
      running.push_back(detail::start(make, jobs[next].n, jobs[next].failure));
      ++next;
    }
    // The oldest first: children are started in order and take about as
    // long as each other.
    detail::Running r = running.front();
    running.erase(running.begin());
    Report got;
    const std::string p = detail::finish(r, opt, &got);
    if (!p.empty()) {
      problems.push_back(name + " N=" + std::to_string(r.n) + " " +
                         detail::failure_name(r.failure) + ": " + p);
    }
  }
  return problems;
}

// A sweep as a test's expectation: every unsound run is one failure.
inline void expect_sound(const std::string& name, const CaseFactory& make,
                         const Options& opt = {}) {
  const std::vector<std::string> problems = sweep(name, make, opt);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

}  // namespace lirndb_test::oom
