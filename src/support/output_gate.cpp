#include "solvarin/support/output_gate.hpp"

#include "solvarin/support/lookup.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace solvarin::support {

namespace {

// The gate's state, one per process: every module links its own copy of this toolkit, so
// the first module to write makes it and shares it through pybind11's interpreter-wide
// table (the key names the layout). Kept for the life of the process.
struct Gate {
  std::atomic<long> writing{0};          // passes open now
  std::atomic<bool> closed{false};
  std::atomic<unsigned long> closer{0};  // the thread that closed it, which keeps writing
};

constexpr const char *kSharedKey = "solvarin_support.output_gate.1";
constexpr auto kExitWait = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(1);

Gate *gate();

// The atexit hook: closes the gate, then waits (without the GIL, so the writers can end
// their writes) until no pass is open or the second is up. It joins nothing: a writer that
// waits for this thread simply outlasts the wait, and its write is left to its fate.
void close_gate() {
  Gate *g = gate();
  if (g->closed.load()) return;  // a second hook (two modules made it at once) waits no more
  g->closer.store(PyThread_get_thread_ident());
  g->closed.store(true);
  py::gil_scoped_release release;
  const auto end = std::chrono::steady_clock::now() + kExitWait;
  while (g->writing.load() > 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kExitPoll);
  }
}

// A forked child has only the thread that forked: no write of another thread is open in it.
void after_fork_in_child() { gate()->writing.store(0); }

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
  // Counted before the test, so that a hook closing the gate meanwhile waits for this write
  // (or this write sees the gate closed).
  g->writing.fetch_add(1);
  if (g->closed.load() && g->closer.load() != PyThread_get_thread_ident()) {
    g->writing.fetch_sub(1);
    open_ = false;
  }
}

OutputPass::~OutputPass() {
  if (open_) static_cast<Gate *>(gate_)->writing.fetch_sub(1);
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
