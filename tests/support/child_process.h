// Child processes for tests of behaviour across processes: a pipe that
// carries values from one process to another, a step of a dialogue over
// one, and a forked child that reports to the test through a pipe and that
// the test may kill at any moment. Children never return into the test
// framework: they _exit, or run until they are killed.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <utility>

namespace lirndb_test {

// Exit status of a child: its exit code, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// A pipe made before a fork. Each value goes in one write, so one of at
// most PIPE_BUF bytes arrives whole, in order, whoever else writes.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    close_reading();
    close_sending();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool ok() const { return fd_[0] >= 0; }
  // The reading end, for poll() and for reads of several values at once.
  int read_fd() const { return fd_[0]; }
  // The sending side closes the end it does not read, and the receiving
  // side the end it does not write: the receiver then sees the end of the
  // values once every sender is gone.
  void close_reading() { close_end(fd_[0]); }
  void close_sending() { close_end(fd_[1]); }

  // False when the value did not go (the receiver is gone). SIGPIPE is held
  // back for the write and taken off again, so a gone receiver fails the
  // send rather than killing the sender.
  template <class T>
  bool send(const T& v) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    const bool sent = ::write(fd_[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    if (!sent && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
      const timespec now{};
      (void)::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return sent;
  }
  // The next value; false when no more come.
  template <class T>
  bool receive(T* v) {
    return ::read(fd_[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
  }

 private:
  static void close_end(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd_[2];
};

// One step of a dialogue between two processes, made before the fork: a
// pipe that one side signals and the other waits on (false: the other side
// is gone). From its first call each side keeps only its own end (done()
// closes the reading end, wait() the sending end), so a wait ends as soon as
// the signalling side is gone, without the step, instead of reading on from
// a pipe that its own process holds open. A process forked later inherits
// the ends still open, and then counts as a side too.
class Step {
 public:
  // False when the waiting side is gone.
  bool done() {
    pipe_.close_reading();
    return pipe_.send(char{1});
  }
  bool wait() {
    pipe_.close_sending();
    char c = 0;
    return pipe_.receive(&c);
  }

 private:
  Pipe pipe_;
};

// A value read from a child over a pipe (false: the child wrote none).
inline bool receive_value(int fd, uint64_t* v) {
  return ::read(fd, v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
}

inline void send_value(int fd, uint64_t v) {
  if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) ::_exit(90);
}

// A forked child that reports to the test through a pipe. `body` runs in
// the child with the pipe to send on; it does not return (should it, the
// child exits with kReturned). The test receives the reports in order, and
// their end once the child is gone; it may kill the child at any moment. A
// child still there when the object goes (an assertion failed on the way)
// is killed and reaped.
class ReportingChild {
 public:
  static constexpr int kReturned = 99;

  template <class Body>
  explicit ReportingChild(Body&& body) {
    if (!reports_.ok()) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      reports_.close_reading();
      body(reports_);
      ::_exit(kReturned);
    }
    reports_.close_sending();
  }
  ~ReportingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  // False when the pipe or the fork failed.
  bool started() const { return pid_ > 0; }
  // Its process id, to signal it; -1 once waited for or released.
  pid_t pid() const { return pid_; }

  template <class T>
  bool receive(T* v) {
    return reports_.receive(v);
  }
  int reports_fd() const { return reports_.read_fd(); }
  // SIGKILL; nothing once it was waited for (or never started).
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Kills it after `delay`, from the moment of the call.
  void kill_after(std::chrono::microseconds delay) {
    std::this_thread::sleep_for(delay);
    kill();
  }
  // Waits for it to end, with waitpid's status in *status; false when it
  // cannot be waited for.
  bool wait(int* status) {
    const bool got = ::waitpid(pid_, status, 0) == pid_;
    pid_ = -1;
    return got;
  }
  // Hands the running child to the caller, who reaps it.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  Pipe reports_;
  pid_t pid_ = -1;
};

}  // namespace lirndb_test
