/* The database interface used from plain C11 through its public header
 * only, linked against the shared library. Every returned text and buffer is
 * released through the library's own calls (the asan build checks for leaks
 * and double frees). Prints "N passed, M failed". */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_api.h"

int c_api_passed = 0;
int c_api_failed = 0;

typedef void (*family_fn)(const char* root);

int main(void) {
  static const struct {
    const char* name;
    family_fn run;
  } families[] = {
      {"lifecycle", c_api_lifecycle},
      {"kv", c_api_kv},
      {"scans", c_api_scans},
      {"multi_process", c_api_multi_process},
      {"collections", c_api_collections},
      {"graph", c_api_graph},
      {"namespaces", c_api_namespaces},
      {"cache", c_api_cache},
      {"traces", c_api_traces},
      {"tables", c_api_tables},
      {"maintenance", c_api_maintenance},
      {"backup", c_api_backup},
  };
  char root[] = "/tmp/lirndb-c-api-XXXXXX";
  if (mkdtemp(root) == NULL) return 2;
  for (size_t i = 0; i < sizeof families / sizeof families[0]; ++i) {
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/%s", root, families[i].name);
    if (mkdir(dir, 0700) != 0) return 2;
    families[i].run(dir);
  }
  char cmd[4200];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", root);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", root);
  printf("%d passed, %d failed\n", c_api_passed, c_api_failed);
  return c_api_failed == 0 ? 0 : 1;
}
