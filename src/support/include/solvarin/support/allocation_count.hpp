// What one thread allocates while it reads bytes from outside, counted where it is allocated.
//
// A reader of payloads (a pickle of plain data) can be made to build far more than its input
// by the forms its constructors combine. Rather than model each form, the reader runs its
// work inside an AllocationCount: every byte that this thread asks of Python's allocators
// (the raw, memory and object domains, through a hook that wraps whatever allocators are
// installed, as tracemalloc does) and of numpy's data memory (a memory handler of numpy's
// handler API, set for the current context while the count runs) is added up. The count is
// cumulative: what is freed and built again counts again, so it bounds the work as well as
// the memory. The allocation that passes the limit fails (the caller sees MemoryError, or
// whatever the failing code makes of it), and `exceeded()` says so; the raising and unwinding
// of that failure may take a small reserve more, then every allocation of the count fails.
// Only the innermost count of a thread counts.
//
// Outside a count the hook only tests a thread-local pointer. It is put in place by the first
// count of the process, and each count checks that it is still on top of every domain:
// a profiler that installed its own allocators after it, or restored older ones when it
// stopped (tracemalloc.stop()), finds it put back on top, so no count is ever left blind.
// One hook per process, shared by every module through pybind11's interpreter-wide table.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace solvarin::support {

namespace py = pybind11;

// The state of one count; its layout is part of the shared table's key.
struct AllocationTally {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  bool exceeded = false;
  // Once the limit is passed, what the failure's own raising and unwinding may still take;
  // after that every allocation of the count fails.
  std::uint64_t unwinding = std::uint64_t(256) << 10;
  AllocationTally *outer = nullptr;  // the count this one interrupted on the thread
  // Set while a counted allocation is passed on: what the allocator it wraps asks of another
  // domain for it (pymalloc takes its large blocks from the raw domain) is the same bytes.
  bool passing_on = false;
};

class AllocationCount {
 public:
  explicit AllocationCount(std::uint64_t limit) { tally_.limit = limit; }
  AllocationCount(const AllocationCount &) = delete;
  AllocationCount &operator=(const AllocationCount &) = delete;

  // Runs `body` (GIL held) with this thread's allocations counted against the limit; may be
  // called again, the count going on from where it was.
  template <class Body>
  decltype(auto) count(Body &&body) {
    Scope scope(tally_);
    return body();
  }

  std::uint64_t limit() const noexcept { return tally_.limit; }
  std::uint64_t used() const noexcept { return tally_.used; }
  bool exceeded() const noexcept { return tally_.exceeded; }

 private:
  // Counting on this thread for its life: the hook checked on top, numpy's handler set.
  class Scope {
   public:
    explicit Scope(AllocationTally &tally);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    AllocationTally *tally_;
    PyObject *numpy_before_ = nullptr;  // numpy's handler of the context before the count
    bool numpy_set_ = false;
  };

  AllocationTally tally_;
};

// True while this thread's allocations are counted.
bool allocations_counted();

// Counts `bytes` in this thread's count as if they were allocated, for work that a library
// will do before it allocates (numpy's discovery of a nested list's shape walks every item);
// false once the count passes its limit, which it then refuses as for an allocation. True
// outside a count.
bool count_allocation(std::uint64_t bytes);

// For tests: true while this process's hook is the allocator of `domain` (a
// PyMemAllocatorDomain) on top.
bool allocation_hook_on_top(int domain);

}  // namespace solvarin::support
