// lirndb-bulk: builds, saves, queries, describes and converts HNSW indices.
#include <cstdio>

int main() {
  std::fputs("lirndb-bulk 2.0.4\n", stderr);
  return 0;
}
