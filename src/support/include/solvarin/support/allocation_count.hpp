// What one thread holds while it reads bytes from outside, counted where it is allocated.
//
// A reader of payloads (a pickle of plain data) can be made to build far more than its input
// by the forms its constructors combine. Rather than model each form, the reader runs its
// work inside an AllocationCount: every block that this thread asks of Python's allocators
// (the memory and object domains, through a hook that wraps whatever allocators are
// installed, as tracemalloc does) and of numpy's data memory (a memory handler of numpy's
// handler API, set for the current context while the count runs) is counted while the body
// holds it. The count keeps the size of each block it counted (a table of its own, outside
// Python's allocators, for the count's life): a block is added when the body allocates it
// and taken off when it is freed, a reallocation of one of its blocks changes the count by
// the new size less the old, and a block the body did not make is neither added nor taken
// off (a reallocation of one counts the whole new block, which is then the body's). The
// allocation that would make the body hold more than the limit fails (the caller sees
// MemoryError, or whatever the failing code makes of it), and `exceeded()` says so; the
// raising and unwinding of that failure may take a small reserve more, then every allocation
// of the count fails. A second limit, if given, bounds what passed through the count: every
// byte the body asked for, freed since or not (work that builds and lets go, again and again).
// Only the innermost count of a thread counts.
//
// A stale entry (a counted block freed where the count could not see it: by another thread,
// or while the hook was out of the chain) only overstates what is held; the allocator hands
// out an address again only once its block is freed, so the next block the count sees at
// that address replaces the entry and the next free there takes it off, and what is held is
// exact again.
//
// What the garbage collector does on the counting thread is not the body's: from the first
// of gc.callbacks at "start" to the last at "stop" (two callbacks of ours, at the ends of
// the list while any count runs) the count adds nothing and refuses nothing; a counted block
// the collector frees is taken off. A finalizer that a reference dropped inside the body
// runs is the body's work (the plain data a reader builds has none of its own).
//
// Where the hook sits, and what it costs:
// - The memory and object domains (called only with the GIL held, as the count's start and
//   end are) get the hook when a count starts and lose it when the last count of the process
//   ends, as long as each domain has only ever had one allocator under the hook; outside a
//   count they then run without it. Once a domain has had another (a profiler started or
//   stopped, another tool's hook), the hook stays on that domain for the process: put back
//   at the bottom of the chain (over what the profiler restored), it is under whatever a
//   profiler installs next, which restores it when it stops. A count that a profiler stops
//   under, the profiler having started while the hook was out of the chain (between counts,
//   or before the hook's first count), cannot be counted: a count checks at its end that
//   the hook still reaches each domain and treats one it lost as past its limit, so it is
//   refused rather than blind, and puts the hook back at once. This ends with the first
//   count that begins or ends while no such profiler runs: the hook is then at the bottom.
// - The raw domain, called without the GIL, is never hooked, so no thread that allocates
//   without the GIL ever sees its allocators change. Nothing a reader builds lives there:
//   Python's objects and their buffers are in the other two (a large block that pymalloc
//   takes from the raw domain is counted in the object domain first), and what is there
//   is the interpreter's own and a profiler's bookkeeping (tracemalloc's traces), which is
//   no work of the body's.
// - Each layer of the hook is a slot of a fixed table, kept for the process (a profiler may
//   hold it, a thread may be inside it) and used again whenever the same allocator is to be
//   wrapped again; a domain that would need more slots than the table has stays unhooked and
//   its counts are refused.
// One hook per process, shared by every module through pybind11's interpreter-wide table.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace solvarin::support {

namespace py = pybind11;

struct HeldBlocks;  // the sizes of the blocks a count holds (allocation_count.cpp)

// The state of one count; its layout is part of the shared table's key.
struct AllocationTally {
  std::uint64_t limit = 0;
  std::uint64_t held = 0;  // what the body holds now
  std::uint64_t peak = 0;  // the most it held (or asked to hold, when refused)
  // Every byte it asked for, freed or not (growth of a block by its growth), and the most
  // it may ask for in all: a bound of the work that allocates and lets go.
  std::uint64_t passed = 0;
  std::uint64_t passed_limit = ~std::uint64_t(0);
  bool exceeded = false;
  // Once the limit is passed, what the failure's own raising and unwinding may still take;
  // after that every allocation of the count fails.
  std::uint64_t unwinding = std::uint64_t(256) << 10;
  AllocationTally *outer = nullptr;  // the count this one interrupted on the thread
  // Set while a counted call is passed on: what the allocator it wraps asks of another layer
  // for it (an older layer of the hook under a profiler's, a numpy handler that allocates
  // through Python's) is the same bytes.
  bool passing_on = false;
  bool collecting = false;  // the collector runs on this thread: nothing is added
  bool probing = false;     // a probe of the hook's layers, not a count
  unsigned reached = 0;     // for a probe: the domains whose layers it went through
  HeldBlocks *blocks = nullptr;
};

class AllocationCount {
 public:
  explicit AllocationCount(std::uint64_t limit) { tally_.limit = limit; }
  // Refused also once the body has asked for more than `passed_limit` bytes in all.
  AllocationCount(std::uint64_t limit, std::uint64_t passed_limit) : AllocationCount(limit) {
    tally_.passed_limit = passed_limit;
  }
  ~AllocationCount();
  AllocationCount(const AllocationCount &) = delete;
  AllocationCount &operator=(const AllocationCount &) = delete;

  // Runs `body` (GIL held) with this thread's allocations counted against the limit; may be
  // called again, the count going on from what it holds (a block freed between two calls is
  // not seen, and stays counted until its address comes back in the count).
  template <class Body>
  decltype(auto) count(Body &&body) {
    Scope scope(tally_);
    return body();
  }

  std::uint64_t limit() const noexcept { return tally_.limit; }
  // What the body holds now: the blocks it allocated and has not freed, and the charges of
  // count_allocation.
  std::uint64_t used() const noexcept { return tally_.held; }
  // The most the body held at once; past the limit when a request was refused (what it
  // would have held with it).
  std::uint64_t peak() const noexcept { return tally_.peak; }
  // Every byte the body asked for, freed since or not (what passed through the count).
  std::uint64_t passed() const noexcept { return tally_.passed; }
  bool exceeded() const noexcept { return tally_.exceeded; }

 private:
  // Counting on this thread for its life: the hook checked in place, numpy's handler set.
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

// Counts `bytes` in this thread's count as held for the rest of the count, for work that a
// library will do before it allocates (numpy's discovery of a nested list's shape walks every
// item); false once the count passes its limit, which it then refuses as for an allocation.
// True outside a count and while the collector runs.
bool count_allocation(std::uint64_t bytes);

// For tests: true while a layer of this process's hook is the allocator of `domain` (a
// PyMemAllocatorDomain) on top.
bool allocation_hook_on_top(int domain);

// For tests: the layers of the hook made so far over `domain` (slots of a fixed table).
int allocation_hook_layers(int domain);

}  // namespace solvarin::support
