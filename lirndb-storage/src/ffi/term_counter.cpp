#include "lirndb-storage/src/ffi/term_counter.h"

#include <deque>

namespace lirndb_storage::ffi {

namespace {

uint64_t edge_key(int32_t state, uint8_t byte) {
  return (static_cast<uint64_t>(state) << 8) | byte;
}

// Sums up to this total are exact in binary32, in any order.
constexpr uint64_t kExactFloatSum = uint64_t{1} << 24;

}  // namespace

TermCounter::TermCounter(std::span<const std::string> terms) {
  states_.emplace_back();
  // The trie of the distinct terms; children listed per state for the
  // breadth-first pass below.
  std::vector<std::vector<std::pair<uint8_t, int32_t>>> children(1);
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
        states_.push_back(st);
        children.emplace_back();
        children[static_cast<size_t>(s)].emplace_back(b, next);
        if (s == 0) {
          root_next_[b] = next;
        } else {
          edges_.emplace(edge_key(s, b), next);
        }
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

  // Fail and output links, breadth-first so that every shorter state is
  // done before the states below it.
  std::deque<int32_t> queue;
  for (const auto& [b, s] : children[0]) queue.push_back(s);
  while (!queue.empty()) {
    const int32_t u = queue.front();
    queue.pop_front();
    for (const auto& [b, v] : children[static_cast<size_t>(u)]) {
      int32_t f = states_[static_cast<size_t>(u)].fail;
      int32_t to = child(f, b);
      while (to < 0) {
        f = states_[static_cast<size_t>(f)].fail;
        to = child(f, b);
      }
      State& sv = states_[static_cast<size_t>(v)];
      sv.fail = to;
      const State& sf = states_[static_cast<size_t>(to)];
      sv.output = sf.term >= 0 ? to : sf.output;
      queue.push_back(v);
    }
  }

  const size_t distinct = multiplicity_.size();
  count_.assign(distinct, 0);
  next_free_.assign(distinct, 0);
  stamp_.assign(distinct, 0);
}

// The state reached from `state` over `byte`; the root always has one (0 for
// staying at the root), other states -1 when they have none.
int32_t TermCounter::child(int32_t state, uint8_t byte) const {
  if (state == 0) return root_next_[byte];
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
