// SPDX-License-Identifier: MIT
// support_alloc_counter: counts the heap allocations of the whole benchmark process (malloc,
// calloc, realloc, posix_memalign, aligned_alloc, memalign and every operator new), for counters
// such as allocs_per_packet. Plain builds replace the allocation functions and forward them to
// glibc; sanitizer builds count through the sanitizer's allocation hook. Any thread may allocate.
#ifndef RAOP_BENCH_ALLOC_COUNTER_H
#define RAOP_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace alloc_counter
{

// Allocations made since the process started.
uint64_t count();

} // namespace alloc_counter

#endif
