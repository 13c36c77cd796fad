#include "lirndb-tools/src/entry.h"

#include <csignal>
#include <exception>
#include <string>

#include "lirndb-core/posix_file.h"
#include "lirndb-tools/src/commands.h"
#include "lirndb-tools/src/logging.h"
#include "lirndb-tools/src/stderr_writer.h"

namespace lirndb_bulk {

lirndb_tools::Outcome<void> dispatch(const Commands& command) {
  struct Visitor {
    lirndb_tools::Outcome<void> operator()(const BuildIndex& a) const { return build_index(a); }
    lirndb_tools::Outcome<void> operator()(const Query& a) const { return query(a); }
    lirndb_tools::Outcome<void> operator()(const Info& a) const { return info(a); }
    lirndb_tools::Outcome<void> operator()(const Convert& a) const { return convert(a); }
  };
  return std::visit(Visitor{}, command);
}

lirndb_tools::Outcome<void> bulk_main(int argc, char** argv) {
  const Cli cli = Cli::parse(argc, argv);
  install_logger(cli.verbose);
  return dispatch(cli.command);
}

namespace {

// A save cut short by the terminal or a job control system takes its
// temporary with it, then the process dies of the signal as it would have.
// The disposition is reset on entry (SA_RESETHAND), so raising the signal
// again ends the process once the handler returns.
void remove_temporaries_and_die(int sig) {
  lirndb_core::remove_pending_temporaries();
  ::raise(sig);
}

void remove_temporaries_on_termination() {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the caller ignores (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int run_process(int argc, char** argv) {
  // A reader that has gone away shows up as a failed write, not as death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  remove_temporaries_on_termination();
  try {
    auto outcome = bulk_main(argc, argv);
    if (outcome.ok()) return 0;
    lirndb_tools::write_stderr(lirndb_tools::render_report(outcome.error()));
    return 1;
  } catch (const std::exception& e) {
    lirndb_tools::fault(e.what());
  } catch (...) {
    lirndb_tools::fault("unknown exception");
  }
}

}  // namespace lirndb_bulk
