#pragma once

// One test executable run as several CTest tests (ZELK_TEST_SHARD="i/n", set by zelk_add_test's
// SHARDS): the rows are dealt out in the order they run, the k-th to run k % n + 1, so a row
// added later still runs in exactly one of them. Without the variable every row is this run's.
// A test calls it first thing in init() and skips a row that is not its own:
//   if (!TestShard::mine()) QSKIP("Another shard's row");
namespace TestShard {

// Whether the row about to run is this run's; counts the row.
bool mine();

} // namespace TestShard
