/* The property graph and temporal edges: every export, its returned texts
 * released with lirndb_free_string, TemporalEdgeArgs passed by value. */
#include "c_api.h"

/* Builds the chain x knows y knows z, reads it back as JSON, deletes parts of it, then does the
   same for edges with validity times. Returned texts are mostly compared whole through text_is,
   which also frees the string, so a caller must not use or free it afterwards. NULL counts as a
   mismatch. */
static int text_is(char* p, size_t len, const char* want) {
  int ok = p != NULL && len == strlen(want) && strcmp(p, want) == 0;
  if (p != NULL && !ok) fprintf(stderr, "got %s\n", p);
  lirndb_free_string(p);
  return ok;
}

void c_api_graph(const char* root) {
  DatabaseHandle* db = lirndb_open(root);
  CHECK(db != NULL);
  CHECK(lirndb_graph_add_node(db, "g", "x", "person", NULL) == 0);
  CHECK(lirndb_graph_add_node(db, "g", "y", "person", "{\"age\":3}") == 0);
  CHECK(lirndb_graph_add_edge(db, "g", "x", "knows", "y", NULL) == 0);
  /* z is named as the end of an edge but is not added as a node, which shapes the results below. */
  CHECK(lirndb_graph_add_edge(db, "g", "y", "knows", "z", NULL) == 0);
  CHECK(lirndb_graph_add_node(db, NULL, "x", "person", NULL) == -1);
  /* The failed write must not change x: the traversal below still shows its properties as {}. */
  CHECK(lirndb_graph_add_node(db, "g", "x", "person", "{not json") == -1);
  CHECK(lirndb_graph_add_edge(db, "g", "x", "knows", "y", "") == -1);

  size_t len = 0;
  /* The call stands in its own statement because it sets len. Nested in the arguments of text_is,
     len could be read before it was written. */
  char* p = lirndb_graph_get_neighbors(db, "g", "y", 2, NULL, &len);
  CHECK(
      text_is(p, len,
              "{\"neighbors\":[{\"node_id\":\"z\",\"direction\":\"outgoing\",\"edge\":"
              "{\"from_id\":\"y\",\"edge_type\":\"knows\",\"to_id\":\"z\",\"properties\":{}}},"
              "{\"node_id\":\"x\",\"direction\":\"incoming\",\"edge\":"
              "{\"from_id\":\"x\",\"edge_type\":\"knows\",\"to_id\":\"y\",\"properties\":{}}}]}"));
  /* One step from x reaches y. The edge from y to z is listed too, although z is not among the
     nodes. */
  p = lirndb_graph_traverse(db, "g", "x", 1, 0, &len);
  CHECK(text_is(
      p, len,
      "{\"nodes\":[{\"id\":\"x\",\"node_type\":\"person\",\"properties\":{}},"
      "{\"id\":\"y\",\"node_type\":\"person\",\"properties\":{\"age\":3}}],"
      "\"edges\":[{\"from_id\":\"x\",\"edge_type\":\"knows\",\"to_id\":\"y\",\"properties\":{}},"
      "{\"from_id\":\"y\",\"edge_type\":\"knows\",\"to_id\":\"z\",\"properties\":{}}]}"));
  p = lirndb_graph_find_path(db, "g", "x", "z", 2, &len);
  CHECK(text_is(p, len,
                "{\"path\":[\"x\",\"y\",\"z\"],\"edges\":["
                "{\"from_id\":\"x\",\"edge_type\":\"knows\",\"to_id\":\"y\",\"properties\":{}},"
                "{\"from_id\":\"y\",\"edge_type\":\"knows\",\"to_id\":\"z\",\"properties\":{}}]}"));
  /* The path from x to z has two edges, so a limit of 2 finds it and a limit of 1 gives NULL. */
  CHECK(lirndb_graph_find_path(db, "g", "x", "z", 1, &len) == NULL);

  CHECK(lirndb_graph_delete_edge(db, "g", "y", "knows", "z") == 0);
  CHECK(lirndb_graph_delete_node(db, "g", "x") == 0);
  /* Deleting x also removed the edge from x to y, so y has no neighbours left. */
  p = lirndb_graph_get_neighbors(db, "g", "y", 2, NULL, &len);
  CHECK(text_is(p, len, "{\"neighbors\":[]}"));

  TemporalEdgeArgs e;
  /* Members not set below stay zero or null; the null properties come back as {}. */
  memset(&e, 0, sizeof e);
  e.from_id = "a";
  e.edge_type = "t";
  e.to_id = "b";
  e.valid_from = 100;
  e.valid_until = 200;
  CHECK(lirndb_add_temporal_edge(db, "g", e) == 0);
  /* The ids and type are kept, so this is a second interval of the same edge, open-ended because
     valid_until is 0. */
  e.valid_from = 300;
  e.valid_until = 0;
  e.properties = "{\"p\":1}";
  CHECK(lirndb_add_temporal_edge(db, "g", e) == 0);
  /* Mode 0 asks about one moment: 150 lies within 100 to 200, while the other interval starts at
     300. */
  p = lirndb_query_temporal_graph(db, "g", "a", 0, 150, 0, 0, NULL, &len);
  CHECK(text_is(p, len,
                "[{\"from_id\":\"a\",\"edge_type\":\"t\",\"to_id\":\"b\",\"valid_from\":100,"
                "\"valid_until\":200,\"properties\":{}}]"));
  /* Mode 1 asks about a range, and 150 to 400 reaches the interval that starts at 300. */
  p = lirndb_query_temporal_graph(db, "g", "a", 1, 0, 150, 400, "t", &len);
  CHECK(p != NULL && strstr(p, "\"valid_from\":300") != NULL);
  lirndb_free_string(p);
  CHECK(lirndb_end_temporal_edge(db, "g", "a", "t", "b") == 0);
  /* The first call ended the open interval, so the second finds none and returns 1. */
  CHECK(lirndb_end_temporal_edge(db, "g", "a", "t", "b") == 1);
  p = lirndb_query_temporal_graph(db, "g", "a", 2, 0, 0, 0, NULL, &len);
  CHECK(text_is(p, len, "[]"));
  e.from_id = NULL;
  CHECK(lirndb_add_temporal_edge(db, "g", e) == -1);
  lirndb_close(db);
}
