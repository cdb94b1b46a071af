#include "solvarin/support/output_gate.hpp"

#include "solvarin/support/lookup.hpp"
#include "solvarin/support/objects.hpp"
#include "solvarin/support/predicates.hpp"
#include "solvarin/support/threads.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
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
  // Our writers' locks, one per stream (a stream's address picks one; two streams may share).
  std::timed_mutex streams[8];
};

constexpr unsigned long long kClosed = 1ull << 63;
constexpr const char *kSharedKey = "solvarin_support.output_gate.3";
constexpr auto kExitWait = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(1);
constexpr auto kDroppedPause = std::chrono::milliseconds(20);
// The longest a write waits for another writer of ours on its stream; then it writes all the
// same (a writer the exit ended while it wrote keeps its lock).
constexpr auto kStreamWait = std::chrono::seconds(1);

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

namespace {

// Whether `stream` is one of the interpreter's own text streams over a buffered file, as
// Python makes sys.stdout and sys.stderr (no newline translation on this system).
bool interpreter_stream(py::handle stream) {
  PyObject *out = PySys_GetObject("__stdout__");  // borrowed
  PyObject *err = PySys_GetObject("__stderr__");
  if (stream.ptr() != out && stream.ptr() != err) return false;
  static PyObject *text_type = nullptr;      // this module's copies, kept (GIL held)
  static PyObject *buffered_type = nullptr;
  if (!text_type) {
    py::module_ io = py::module_::import("_io");
    buffered_type = py::object(io.attr("BufferedWriter")).release().ptr();
    text_type = py::object(io.attr("TextIOWrapper")).release().ptr();
  }
  if (Py_TYPE(stream.ptr()) != reinterpret_cast<PyTypeObject *>(text_type)) return false;
  py::object buffer = getattr_or(stream, "buffer", py::none());
  if (Py_TYPE(buffer.ptr()) != reinterpret_cast<PyTypeObject *>(buffered_type)) return false;
  // An encoding whose encoder keeps no state (no byte order mark at the start, say), so
  // that a piece encoded on its own is what the stream would have written.
  py::str codec = module_attr("codecs", "lookup")(stream.attr("encoding")).attr("name");
  std::string name = codec.cast<std::string>();
  return name == "utf-8" || name == "ascii" || name == "iso8859-1";
}

}  // namespace

void write_whole(py::handle stream, py::handle text) {
  Gate *g = gate();
  std::timed_mutex &mutex = g->streams[(reinterpret_cast<std::uintptr_t>(stream.ptr()) >> 4) %
                                       (sizeof g->streams / sizeof g->streams[0])];
  bool held = false;
  {
    py::gil_scoped_release release;
    held = mutex.try_lock_for(kStreamWait);
  }
  struct Unlock {
    std::timed_mutex *mutex;
    ~Unlock() {
      if (mutex) mutex->unlock();
    }
  } unlock{held ? &mutex : nullptr};
  if (!interpreter_stream(stream)) {
    stream.attr("write")(text);
    return;
  }
  // Python 3.11's text stream keeps a count of the text it holds back that a write taking
  // the GIL back in the middle (its buffer full) can get wrong when other threads write
  // meanwhile: text is lost and heap bytes written in its place. Our writes go below it, to
  // its buffer, after the text it holds (the flush takes it before it lets the GIL go), so
  // a thread of the application writing the text stream at the same time loses nothing.
  stream.attr("flush")();
  py::object data = text.attr("encode")(stream.attr("encoding"), stream.attr("errors"));
  py::object buffer = stream.attr("buffer");
  buffer.attr("write")(data);
  if (truth(stream.attr("line_buffering")) || truth(stream.attr("write_through"))) {
    buffer.attr("flush")();
  }
}

void print_call(py::handle args, py::handle kwargs) {
  OutputPass pass;
  if (!pass) return;
  py::object sep = py::none(), end = py::none(), file = py::none(), flush = py::none();
  bool plain = true;  // only print's own keywords, with values it takes as they are
  if (kwargs && PyDict_Check(kwargs.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
      std::string key = PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : "";
      py::object value = py::reinterpret_borrow<py::object>(item.second);
      if (key == "sep") sep = value;
      else if (key == "end") end = value;
      else if (key == "file") file = value;
      else if (key == "flush") flush = value;
      else plain = false;
    }
  }
  for (PyObject *text : {sep.ptr(), end.ptr()}) {
    if (text != Py_None && !PyUnicode_Check(text)) plain = false;
  }
  // builtins.print itself when it was rebound (it is what the caller asked to go through),
  // or to give its own error.
  py::object print = module_attr("builtins", "print");
  bool builtin = PyCFunction_Check(print.ptr()) &&
                 PyModule_Check(PyCFunction_GET_SELF(print.ptr())) &&
                 std::string(PyModule_GetName(PyCFunction_GET_SELF(print.ptr())) ?: "") ==
                     "builtins";
  if (!builtin || !plain) {
    steal(PyObject_Call(print.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
    return;
  }
  if (file.is_none()) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;         // as print: nowhere to write
    file = py::reinterpret_borrow<py::object>(out);
  }
  py::str separator = sep.is_none() ? py::str(" ") : py::str(sep);
  py::list parts;
  for (auto value : py::reinterpret_borrow<py::tuple>(args)) parts.append(py::str(value));
  py::str text = py::str(separator.attr("join")(parts)) +
                 (end.is_none() ? py::str("\n") : py::str(end));
  write_whole(file, text);
  if (!flush.is_none() && truth(flush)) file.attr("flush")();
}

void print_exc() {
  if (OutputPass pass; pass) {
    py::object err = module_attr("sys", "stderr");
    if (!err.is_none()) write_whole(err, module_attr("traceback", "format_exc")());
  }
}

void print_exc(py::handle traceback_module) {
  if (OutputPass pass; pass) {
    py::object err = module_attr("sys", "stderr");
    if (!err.is_none()) write_whole(err, traceback_module.attr("format_exc")());
  }
}

}  // namespace solvarin::support
