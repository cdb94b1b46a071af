#include "solvarin/support/output_gate.hpp"

#include "solvarin/support/lookup.hpp"
#include "solvarin/support/threads.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace solvarin::support {

namespace {

// The gate's state, one per process: every module links its own copy of this toolkit, so
// the first module to write makes it and shares it through pybind11's interpreter-wide
// table (the key names the layout). Kept for the life of the process.
struct Gate {
  // The passes open now in the low bits, kClosed once the exit closed the gate. One word, so
  // that a pass either counts itself in before the close or sees the gate closed and leaves
  // the count alone: the exit then waits for the writes in progress at the close, and the
  // writers that keep trying meanwhile do not hold it open.
  std::atomic<unsigned long long> state{0};
  std::atomic<unsigned long> closer{0};  // the thread that closed it, which keeps writing
  // Counts the forks this process came from: a pass counted in the parent (the forking
  // thread's own, open across the fork) is not counted in the child, so it leaves the
  // child's count alone when it ends.
  std::atomic<unsigned long> forks{0};
};

constexpr unsigned long long kClosed = 1ull << 63;
constexpr const char *kSharedKey = "solvarin_support.output_gate.3";
constexpr auto kExitWait = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(1);
constexpr auto kDroppedPause = std::chrono::milliseconds(20);

Gate *gate();

// The atexit hook: closes the gate, then waits (without the GIL, so the writers can end
// their writes) until the passes open at the close have ended, or the second is up. It joins
// nothing: a writer that waits for this thread simply outlasts the wait, and its write is
// left to its fate.
void close_gate() {
  Gate *g = gate();
  if (g->state.load() & kClosed) return;  // a second hook (two modules made it at once)
  g->closer.store(PyThread_get_thread_ident());
  g->state.fetch_or(kClosed);
  py::gil_scoped_release release;
  const auto end = std::chrono::steady_clock::now() + kExitWait;
  while ((g->state.load() & ~kClosed) > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kExitPoll);
  }
}

// A forked child has only the thread that forked: no write of another thread is open in it,
// and the forking thread's own pass, if any, belongs to the parent's count.
void after_fork_in_child() {
  Gate *g = gate();
  g->forks.fetch_add(1);
  g->state.fetch_and(kClosed);
}

Gate *gate() {
  static Gate *kept = nullptr;  // this module's copy of the shared pointer (GIL held)
  if (kept) return kept;
  if (void *shared = py::get_shared_data(kSharedKey)) return kept = static_cast<Gate *>(shared);
  // The hooks first: if registering fails, nothing is shared and the next pass tries again.
  py::module_::import("atexit").attr("register")(py::cpp_function(&close_gate));
  py::module_::import("os").attr("register_at_fork")(
      py::arg("after_in_child") = py::cpp_function(&after_fork_in_child));
  // Another thread may have made one while the imports let the GIL go.
  if (void *shared = py::get_shared_data(kSharedKey)) return kept = static_cast<Gate *>(shared);
  kept = new Gate;
  py::set_shared_data(kSharedKey, kept);
  return kept;
}

}  // namespace

OutputPass::OutputPass() : gate_(gate()), open_(true) {
  Gate *g = static_cast<Gate *>(gate_);
  forks_ = g->forks.load();
  unsigned long long seen = g->state.load();
  while (true) {
    if ((seen & kClosed) && g->closer.load() != PyThread_get_thread_ident()) {
      open_ = false;
      // A thread writing in a loop would come straight back for the GIL, which the exiting
      // thread and the writes it waits for need: it lets a moment pass without it first.
      // The exit may end the thread when it asks for the GIL again: it is marked to stop
      // there rather than unwind this frame without the GIL.
      park_thread_at_exit();
      py::gil_scoped_release release;
      std::this_thread::sleep_for(kDroppedPause);
      return;
    }
    if (g->state.compare_exchange_weak(seen, seen + 1)) return;
  }
}

OutputPass::~OutputPass() {
  Gate *g = static_cast<Gate *>(gate_);
  if (open_ && forks_ == g->forks.load()) g->state.fetch_sub(1);
}

bool prepare_output_gate() noexcept {
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  bool made = true;
  try {
    gate();
  } catch (py::error_already_set &) {
    made = false;  // its error is dropped with the scope
  } catch (...) {
    made = false;
  }
  PyErr_Restore(type, value, trace);
  return made;
}

void print_exc() {
  if (OutputPass pass; pass) module_attr("traceback", "print_exc")();
}

void print_exc(py::handle traceback_module) {
  if (OutputPass pass; pass) traceback_module.attr("print_exc")();
}

}  // namespace solvarin::support
