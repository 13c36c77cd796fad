#include "lirndb-storage/src/ffi/term_counter.h"

#include <algorithm>

namespace lirndb_storage::ffi {

namespace {

uint64_t edge_key(int32_t state, uint8_t byte) {
  return (static_cast<uint64_t>(state) << 8) | byte;
}

// Sums up to this total are exact in binary32, in any order.
constexpr uint64_t kExactFloatSum = uint64_t{1} << 24;

}  // namespace

TermCounter::TermCounter(std::span<const std::string> terms) {
  // At most one state per byte of the terms, and the root: room for all of
  // them at once, so a long term does not grow the arrays step by step.
  size_t bytes = 1;
  for (const std::string& term : terms) bytes += term.size();
  states_.reserve(bytes);
  states_.emplace_back();
  // Each state's parent and the byte leading to it, for the fail links.
  std::vector<int32_t> parent;
  std::vector<uint8_t> via;
  parent.reserve(bytes);
  via.reserve(bytes);
  parent.push_back(0);
  via.push_back(0);
  uint32_t max_depth = 0;
  order_.reserve(terms.size());
  for (const std::string& term : terms) {
    int32_t s = 0;
    for (char ch : term) {
      const auto b = static_cast<uint8_t>(ch);
      int32_t next = child(s, b);
      if (next <= 0) {
        next = static_cast<int32_t>(states_.size());
        State st;
        st.depth = states_[static_cast<size_t>(s)].depth + 1;
        max_depth = std::max(max_depth, st.depth);
        states_.push_back(st);
        parent.push_back(s);
        via.push_back(b);
        add_child(s, b, next);
      }
      s = next;
    }
    State& end = states_[static_cast<size_t>(s)];
    if (end.term < 0) {
      end.term = static_cast<int32_t>(multiplicity_.size());
      multiplicity_.push_back(0);
    }
    ++multiplicity_[static_cast<size_t>(end.term)];
    order_.push_back(end.term);
  }

  // Fail and output links in order of depth, so that every shorter state is
  // done before the states below it (a counting sort: no per-state lists).
  std::vector<uint32_t> first_at(static_cast<size_t>(max_depth) + 2, 0);
  for (const State& st : states_) ++first_at[st.depth + 1];
  for (size_t d = 1; d < first_at.size(); ++d) first_at[d] += first_at[d - 1];
  std::vector<int32_t> by_depth(states_.size());
  for (size_t v = 0; v < states_.size(); ++v) {
    by_depth[first_at[states_[v].depth]++] = static_cast<int32_t>(v);
  }
  for (const int32_t v : by_depth) {
    State& sv = states_[static_cast<size_t>(v)];
    if (sv.depth < 2) continue;  // the root, and its children failing to it
    const uint8_t b = via[static_cast<size_t>(v)];
    int32_t f = states_[static_cast<size_t>(parent[static_cast<size_t>(v)])].fail;
    int32_t to = child(f, b);
    while (to < 0) {
      f = states_[static_cast<size_t>(f)].fail;
      to = child(f, b);
    }
    sv.fail = to;
    const State& sf = states_[static_cast<size_t>(to)];
    sv.output = sf.term >= 0 ? to : sf.output;
  }

  const size_t distinct = multiplicity_.size();
  count_.assign(distinct, 0);
  next_free_.assign(distinct, 0);
  stamp_.assign(distinct, 0);
}

// Adds the transition state --byte--> next. The first child of a state is
// kept in the state itself, so a long term (a chain of single children)
// needs no hashing; further children go to the map.
void TermCounter::add_child(int32_t state, uint8_t byte, int32_t next) {
  if (state == 0) {
    root_next_[byte] = next;
    return;
  }
  State& st = states_[static_cast<size_t>(state)];
  if (st.first_child < 0) {
    st.first_child = next;
    st.first_byte = byte;
    return;
  }
  st.more_children = true;
  edges_.emplace(edge_key(state, byte), next);
}

// The state reached from `state` over `byte`; the root always has one (0 for
// staying at the root), other states -1 when they have none.
int32_t TermCounter::child(int32_t state, uint8_t byte) const {
  if (state == 0) return root_next_[byte];
  const State& st = states_[static_cast<size_t>(state)];
  if (st.first_child >= 0 && st.first_byte == byte) return st.first_child;
  if (!st.more_children) return -1;
  auto it = edges_.find(edge_key(state, byte));
  return it == edges_.end() ? -1 : it->second;
}

// Every term ending at `state` ends at byte `end` - 1 of the text.
void TermCounter::count_match(int32_t state, size_t end) {
  const State& st = states_[static_cast<size_t>(state)];
  for (int32_t s = st.term >= 0 ? state : st.output; s > 0;
       s = states_[static_cast<size_t>(s)].output) {
    const State& m = states_[static_cast<size_t>(s)];
    const auto t = static_cast<size_t>(m.term);
    if (stamp_[t] != text_stamp_) {
      stamp_[t] = text_stamp_;
      count_[t] = 0;
      next_free_[t] = 0;
      touched_.push_back(m.term);
    }
    // Occurrences of one term come in order of their ends, hence of their
    // starts: taking each that starts past the last one taken is the
    // leftmost non-overlapping count.
    const size_t start = end - m.depth;
    if (start >= next_free_[t]) {
      ++count_[t];
      next_free_[t] = end;
    }
  }
}

float TermCounter::score(std::string_view text) {
  ++text_stamp_;
  touched_.clear();
  int32_t state = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    int32_t next = child(state, b);
    while (next < 0) {
      state = states_[static_cast<size_t>(state)].fail;
      next = child(state, b);
    }
    state = next;
    if (state != 0) count_match(state, i + 1);
  }

  uint64_t total = 0;
  for (int32_t t : touched_) {
    total += count_[static_cast<size_t>(t)] * multiplicity_[static_cast<size_t>(t)];
  }
  // Every partial sum of the query-order loop is then an integer of at most
  // 2^24, so the loop would add up exactly to the total.
  if (total <= kExactFloatSum) return static_cast<float>(total);
  float sum = 0.0f;
  for (int32_t t : order_) {
    const auto i = static_cast<size_t>(t);
    sum += static_cast<float>(stamp_[i] == text_stamp_ ? count_[i] : 0);
  }
  return sum;
}

}  // namespace lirndb_storage::ffi
