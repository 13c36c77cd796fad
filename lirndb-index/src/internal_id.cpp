/*
 * Builds the decimal text of a 128-bit id lowest digit first, then reverses it: 120 gives "021",
 * then "120".
 */
#include "lirndb-index/src/internal_id.h"

#include <algorithm>

namespace lirndb_index {

std::string vector_id_to_string(VectorId id) {
  if (id == 0) return "0";
  std::string out;
  while (id != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
    id /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace lirndb_index
