// The local store across fork(): what every local module needs of it.
//
// A forked child can use SQLite only where no thread of its parent was inside SQLite (holding
// its memory mutex, a file's lock records) or inside a transaction at the fork: the child
// inherits that state with none of the threads that would end it, and its first write waits
// for ever or for the busy timeout. So every piece of store work of ours (a connection opened
// or closed, a session, a transaction, an operation of a parameter cache, whose SQLite calls
// share the library's global mutexes) is counted while it runs (`StoreWork`; a wait inside
// such work that holds nothing of the store meanwhile steps out of the count,
// `StoreWorkPause`); before a fork
// local_store holds new work of other threads back for a bounded time and waits, a bounded
// time, until none runs; the fork's own step looks once whether the store is quiet; a child
// forked without that quiet refuses the store at its first request (`refuse_in_unquiet_child`),
// before any SQLite call. The hooks themselves are in store_fork.cpp; what they ask of the
// platform (the kernel's record locks on the store's files, SQLite's lock bytes and global
// mutexes) sits behind the named functions of store_locks.hpp, whose header says which layer
// asks what of which platform.
//
// The state is one per process, shared by the local modules through pybind11's interpreter-
// wide table (the key names the layout); so is the per-thread depth of nested work, through
// the function of the module that made the state. Counts change with the GIL held, which
// orders them against the fork's hold, except around SQLite's own sleeps (a busy wait for a
// lock: the thread steps out of the count for the sleep, inside SQLite and without the GIL),
// whose return and the fork's hold each look at the other's mark after setting their own.
#pragma once

#include <solvarin/support.hpp>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace solvarin::local {

namespace py = pybind11;
namespace support = solvarin::support;

struct StoreActivity {
  static constexpr int kHolding = 1;     // a fork holds new work of other threads back
  static constexpr int kChildWord = 2;   // a forked child's word is still to come
  std::atomic<long> busy{0};             // threads inside store work now
  std::atomic<int> attention{0};         // what new work looks at first (the flags above)
  std::atomic<long long> hold_until{0};  // the hold's end at the latest (steady clock, ns)
  std::atomic<pthread_t> forker{};       // the thread whose fork holds: its own work passes
  std::atomic<bool> refused{false};      // a child forked without quiet: the store refuses
  int &(*depth)();                       // the calling thread's depth of nested work
  int &(*pins)();                        // ... and of work that counts through its sleeps
  void (*await_children)() = nullptr;    // waits (bounded) for the children's words
  std::vector<std::string> files;        // the databases the store opened (GIL held)
};

constexpr const char *kStoreActivity = "solvarin_client.com.local.store_activity.4";
constexpr const char *kForkRefusal =
    "forked while other threads were using the local store; start the process with the "
    "'spawn' or 'forkserver' method";

// New work of another thread waits for a fork's hold this long at most (the quiet wait's
// bound): past it the work runs, and the fork's own step finds it and refuses the child.
constexpr auto kForkHoldBound = std::chrono::seconds(1);

namespace detail {

inline int &own_thread_depth() {
  thread_local int depth = 0;
  return depth;
}

inline int &own_thread_pins() {
  thread_local int pins = 0;
  return pins;
}

// A moment of the steady clock as StoreActivity::hold_until keeps it.
inline long long steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace detail

// The process's state, made by the first module that asks (with the GIL held).
inline StoreActivity &store_activity() {
  static StoreActivity *found = nullptr;  // this module's copy of the shared pointer
  if (found) return *found;
  if (void *shared = py::get_shared_data(kStoreActivity)) {
    return *(found = static_cast<StoreActivity *>(shared));
  }
  auto *made = new StoreActivity;  // kept for the process
  made->depth = &detail::own_thread_depth;
  made->pins = &detail::own_thread_pins;
  py::set_shared_data(kStoreActivity, made);
  return *(found = made);
}

namespace detail {

// Another thread's fork holds new work back now (readable without the GIL).
inline bool held_back(const StoreActivity &activity) {
  return (activity.attention.load() & StoreActivity::kHolding) &&
         !pthread_equal(activity.forker.load(std::memory_order_relaxed), pthread_self()) &&
         steady_ns(std::chrono::steady_clock::now()) <
             activity.hold_until.load(std::memory_order_relaxed);
}

// A fork needs new work's attention: another thread's fork holds new work back (waited for
// without the GIL until the hold ends or its bound passes), or a child forked since has not
// yet given its word that it holds the locks its inherited records stand for (waited for
// before this process's work could close its last connection to a file under the child).
[[gnu::cold, gnu::noinline]] inline void attend_to_fork(StoreActivity &activity) {
  // Each wait gives up the GIL, and a fork may start meanwhile (a pool forks its workers in
  // quick succession): look again after every wait, and return only when, with the GIL held
  // from that look to the caller's count, neither a hold nor a child's word is outstanding.
  while (true) {
    const int flags = activity.attention.load(std::memory_order_acquire);
    if (held_back(activity)) {
      py::gil_scoped_release unlocked;
      while (held_back(activity)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if ((flags & StoreActivity::kChildWord) && activity.await_children) {
      activity.await_children();  // clears the flag before it waits
      continue;
    }
    return;
  }
}

}  // namespace detail

// Counts the calling thread in for store work (with the GIL held): at once inside work of its
// own or on the thread whose fork holds the store, else once no fork holds new work back and
// the children forked since gave their word (bounded waits without the GIL).
inline void begin_store_work() {
  StoreActivity &activity = store_activity();
  if (activity.depth()++ > 0) return;
  if (activity.attention.load(std::memory_order_relaxed) != 0) detail::attend_to_fork(activity);
  activity.busy.fetch_add(1, std::memory_order_relaxed);
}

inline void end_store_work() {
  StoreActivity &activity = store_activity();
  int &depth = activity.depth();
  if (depth <= 0) return;
  if (--depth == 0) activity.busy.fetch_sub(1, std::memory_order_relaxed);
}

// One piece of store work for the life of the object.
class StoreWork {
 public:
  StoreWork() { begin_store_work(); }
  ~StoreWork() { end_store_work(); }
  StoreWork(const StoreWork &) = delete;
  StoreWork &operator=(const StoreWork &) = delete;
};

// Keeps the calling thread's store work counted through SQLite's sleeps for the life of the
// object (made and ended with the GIL held, inside that work): for work whose safety in a
// forked child rests on the fork waiting for it whatever it holds (a parameter cache's
// operation: its child refuses a file an operation of a store made during the fork was on).
class StoreWorkThroughSleeps {
 public:
  StoreWorkThroughSleeps() { ++store_activity().pins(); }
  ~StoreWorkThroughSleeps() { --store_activity().pins(); }
  StoreWorkThroughSleeps(const StoreWorkThroughSleeps &) = delete;
  StoreWorkThroughSleeps &operator=(const StoreWorkThroughSleeps &) = delete;
};

// Steps the calling thread out of its store work for the life of the object (made and ended
// with the GIL held), for a wait inside that work that holds nothing of the store meanwhile:
// no SQLite call, no transaction and no statement of the thread's is open during it. A fork
// then finds the store quiet without waiting for the wait's end; the thread's work resumes as
// new work begins (after a fork's hold, once the children forked since gave their word).
class StoreWorkPause {
 public:
  StoreWorkPause() : depth_(std::exchange(store_activity().depth(), 0)) {
    if (depth_ == 0) return;
    store_activity().busy.fetch_sub(1, std::memory_order_relaxed);
  }
  ~StoreWorkPause() {
    if (depth_ == 0) return;
    begin_store_work();
    store_activity().depth() = depth_;
  }
  StoreWorkPause(const StoreWorkPause &) = delete;
  StoreWorkPause &operator=(const StoreWorkPause &) = delete;

 private:
  int depth_;
};

// RuntimeError(kForkRefusal) in a child forked without quiet, before any SQLite call.
inline void refuse_in_unquiet_child() {
  if (store_activity().refused.load(std::memory_order_relaxed)) {
    support::raise(PyExc_RuntimeError, kForkRefusal);
  }
}

// Notes a database file the store opens a connection to (with the GIL held): the fork's
// step looks at its locks, and a child takes the locks its inherited records stand for.
inline void note_store_file(const std::string &path) {
  std::vector<std::string> &files = store_activity().files;
  for (const std::string &known : files) {
    if (known == path) return;
  }
  files.push_back(path);
}

}  // namespace solvarin::local

// ---------------------------------------------------------------------------------------
// local_store's side (store_fork.cpp, part of that module)

namespace solvarin::local::fork {

// Once per process, at local_store's load: SQLite's global mutexes found and the fork's own
// step (pthread_atfork) registered.
void install();

// Python's hook before the fork (the GIL held): holds new work of other threads back and
// waits, a bounded time and without the GIL, until the store is quiet.
void hold_before_fork();

// Python's hook after the fork in the parent (the GIL held): waits, a bounded time and
// without the GIL, for the child's word that it holds its inherited locks; ends the hold.
void release_after_fork_in_parent();

// The pieces of the protocol that a test looks at alone (private module functions).
void define_probes(py::module_ &m);

}  // namespace solvarin::local::fork
