// The score of keyword search: how often a query's terms occur in a text,
// each term counted on its own as non-overlapping occurrences found left to
// right (the next one searched from the end of the last), and those counts
// summed in binary32 in query order, a term given twice counted twice.
//
// All distinct terms are counted in one pass over the text (an Aho-Corasick
// automaton over the terms' bytes), so a text costs about its length plus
// the number of matches, whatever the number of terms; building the
// automaton costs about the query's length, with no allocation or hashing
// per byte along a term (a state's first child is kept in the state), so one
// long term costs per byte what many short ones do.
//
// Thread-safety: a TermCounter is used by one thread at a time (score keeps
// working arrays between calls).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace lirndb_storage::ffi {

class TermCounter {
 public:
  // `terms` in query order, repeats included; none may be empty.
  explicit TermCounter(std::span<const std::string> terms);

  // Σ over the query's terms, in query order, of float(occurrences in text).
  float score(std::string_view text);

 private:
  struct State {
    int32_t fail = 0;          // longest proper suffix that is a state
    int32_t output = -1;       // nearest state on the fail chain that ends a term
    int32_t term = -1;         // the distinct term this state ends, or -1
    uint32_t depth = 0;        // bytes from the root
    int32_t first_child = -1;  // the child over first_byte, or -1
    uint8_t first_byte = 0;
    bool more_children = false;  // other children are in edges_
  };

  void add_child(int32_t state, uint8_t byte, int32_t next);
  int32_t child(int32_t state, uint8_t byte) const;
  void count_match(int32_t state, size_t end);

  std::vector<State> states_;
  int32_t root_next_[256] = {};                   // the root's transitions (0: stay at the root)
  absl::flat_hash_map<uint64_t, int32_t> edges_;  // (state << 8 | byte) -> state, past the first
  std::vector<int32_t> order_;                    // distinct term of each query term
  std::vector<uint64_t> multiplicity_;            // query terms per distinct term

  // Per text: a distinct term's count and where its next occurrence may
  // start, valid only while its stamp is the text's.
  std::vector<uint64_t> count_;
  std::vector<size_t> next_free_;
  std::vector<uint64_t> stamp_;
  std::vector<int32_t> touched_;
  uint64_t text_stamp_ = 0;
};

}  // namespace lirndb_storage::ffi
