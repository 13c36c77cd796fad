// Places for the rows of a bulk batch such that rows near each other in space
// get nearby dense numbers, and so nearby slots in memory.
//
// A search at scale is bound by the wait for each visited node's lines. The
// nodes one search visits lie near the query, so when nodes near each other in
// space also sit near each other in memory, a search touches a few compact
// stretches instead of one fresh page per visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lirndb_index {

// Rows per leaf of the split below: parts of at most this many rows keep
// their order.
inline constexpr size_t kLocalityLeafRows = 16;

// A permutation of the rows 0 .. n - 1 of `rows` (n = rows.size() / dim, row
// i at rows[i * dim]): out[p] is the row given place p. The rows are split
// recursively at the median of their projection on the difference of two of
// the part's rows drawn at random, until a part holds at most
// kLocalityLeafRows rows; the places follow the parts from left to right.
// With `angular` the rows are compared by direction only (each projection is
// divided by the row's norm; rows of norm below kMinNorm project to 0).
// A projection that is not a number sorts after every other, so rows holding
// NaN or infinities are placed, like any other, exactly once.
//
// The same rows and seed give the same permutation whatever the number of
// threads. Runs on the process-wide data-parallel pool; `rows` is only read.
// Requires dim > 0 and n < 2^32. Throws std::bad_alloc when out of memory.
std::vector<uint32_t> locality_order(std::span<const float> rows, size_t dim, bool angular,
                                     uint64_t seed);

}  // namespace lirndb_index
