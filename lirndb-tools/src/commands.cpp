#include "lirndb-tools/src/commands.h"

namespace lirndb_bulk {
namespace {

lirndb_tools::Error not_available(const char* name) {
  return lirndb_tools::Error::msg(std::string("The ") + name +
                                  " command is not available in this build");
}

}  // namespace

lirndb_tools::Outcome<void> build_index(const BuildIndex&) {
  return not_available("build-index");
}
lirndb_tools::Outcome<void> query(const Query&) {
  return not_available("query");
}
lirndb_tools::Outcome<void> info(const Info&) {
  return not_available("info");
}
lirndb_tools::Outcome<void> convert(const Convert&) {
  return not_available("convert");
}

}  // namespace lirndb_bulk
