// lirndb-bulk: builds, saves, queries, describes and converts HNSW indices.
#include "lirndb-tools/src/entry.h"

int main(int argc, char** argv) {
  return lirndb_bulk::run_process(argc, argv);
}
