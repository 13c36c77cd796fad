#include "lirndb-tools/src/entry.h"

#include <csignal>
#include <exception>
#include <string>

#include "lirndb-tools/src/commands.h"
#include "lirndb-tools/src/logging.h"
#include "lirndb-tools/src/stderr_writer.h"
#include "lirndb-tools/src/termination.h"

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

int run_process(int argc, char** argv) {
  // A reader that has gone away shows up as a failed write, not as death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A save or convert cut short takes its temporaries with it.
  lirndb_tools::handle_termination_signals();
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
