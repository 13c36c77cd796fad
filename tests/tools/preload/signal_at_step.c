// Preloaded into lirndb-bulk by the tools tests: raises a signal at one
// chosen point of the steps that publish files (renames, links and syncs),
// so a test can stop the program at each point in turn, deterministically.
//
//   LIRNDB_TEST_SIGNAL       the signal number to raise
//   LIRNDB_TEST_SIGNAL_STEP  0: on entry to the first rename; k >= 1: once
//                            the k-th step has returned, the first rename
//                            being step 1
//
// Steps are the calls rename, renameat, renameat2, link, linkat, fsync and
// fdatasync from the first rename on; the signal goes to the calling
// thread (raise), so it is taken before the program's next step. Without
// the variables nothing is raised.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

static atomic_int steps_seen;  // from the first rename on

static int env_number(const char* name) {
  const char* v = getenv(name);
  return v == NULL || *v == '\0' ? -1 : atoi(v);
}

static void maybe_raise(int at_step) {
  const int sig = env_number("LIRNDB_TEST_SIGNAL");
  if (sig > 0 && env_number("LIRNDB_TEST_SIGNAL_STEP") == at_step) raise(sig);
}

// Before a rename: the first one starts the count (and is point 0).
static void before_rename(void) {
  if (atomic_load(&steps_seen) == 0) maybe_raise(0);
}

// After any step: counted once the first rename has been seen.
static int after_step(int is_rename, int rc) {
  const int saved = errno;
  if (is_rename || atomic_load(&steps_seen) > 0) maybe_raise(atomic_fetch_add(&steps_seen, 1) + 1);
  errno = saved;
  return rc;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* from, const char* to) {
  before_rename();
  return after_step(1, NEXT(rename)(from, to));
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  before_rename();
  return after_step(1, NEXT(renameat)(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  before_rename();
  return after_step(1, NEXT(renameat2)(from_dir, from, to_dir, to, flags));
}

int link(const char* from, const char* to) {
  return after_step(0, NEXT(link)(from, to));
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return after_step(0, NEXT(linkat)(from_dir, from, to_dir, to, flags));
}

int fsync(int fd) {
  return after_step(0, NEXT(fsync)(fd));
}

int fdatasync(int fd) {
  return after_step(0, NEXT(fdatasync)(fd));
}
