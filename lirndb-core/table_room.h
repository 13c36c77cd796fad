// Room for more elements in an absl flat hash map or set, made so that a
// failed allocation leaves the table as it was.
//
// An insert that grows the table in place sets the new capacity before it
// allocates the new slots: a std::bad_alloc thrown there leaves a table whose
// capacity names memory it does not have, and its next use or its
// destruction crashes. make_room() grows the table aside instead, in a table
// constructed at the larger capacity (a constructor that throws leaves no
// object behind), moves the elements over as node handles (no allocation)
// and swaps. After it returns, `n` inserts of elements built before them (so
// that no construction throws inside the table) allocate nothing of the
// table's; when it throws, the table is untouched.
//
// Relied on: the table grows in place only when it is empty, holds at most
// one group's width of slots, or would be more than 25/32 full; short of
// that it makes room by clearing tombstones in place, which allocates
// nothing.
//
// Thread-safety: as the table's own mutations (the caller holds its lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace lirndb_core {

template <class Table>
void make_room(Table& t, size_t n = 1) {
  constexpr uint64_t kGroupWidth = 16;
  const uint64_t cap = t.capacity();
  const uint64_t after = uint64_t{t.size()} + n;
  if (cap > kGroupWidth && after * 32 <= cap * 25) return;
  Table aside(static_cast<size_t>(std::max(after * 2, 2 * kGroupWidth)), t.hash_function(),
              t.key_eq(), t.get_allocator());
  for (auto it = t.begin(); it != t.end();) {
    auto here = it++;
    aside.insert(t.extract(here));
  }
  t.swap(aside);
}

}  // namespace lirndb_core
