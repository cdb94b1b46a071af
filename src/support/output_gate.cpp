#include "solvarin/support/output_gate.hpp"

#include "solvarin/support/lookup.hpp"
#include "solvarin/support/objects.hpp"
#include "solvarin/support/predicates.hpp"
#include "solvarin/support/threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace solvarin::support {

namespace {

// Our writers' turns on the streams they write: one lock per stream, held by one thread at a
// time and taken again by its holder at once (a stream whose own write prints through our
// writer). An entry lives while a thread holds or waits for the stream's lock, keyed by the
// stream's address (the stream is alive while a writer has it in hand).
struct StreamLock {
  unsigned long owner = 0;  // the holding thread, 0 when free
  unsigned depth = 0;       // the holder's nested turns
  unsigned users = 0;       // the holder and the waiters
  std::condition_variable freed;
  // What our writers gave the stream's text layer since they last flushed it, at most, in
  // bytes, and half the stream's chunk size as read at that flush, 0 before (text_write).
  size_t held_back = 0;
  size_t flush_at = 0;
};
struct StreamLocks {
  std::mutex mutex;  // held for a look at the table only, never with a wait for the GIL
  std::unordered_map<const void *, StreamLock> streams;
};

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
  // The stream locks. A forked child gets a table of its own (the parent's may have been in
  // use by a thread the child does not have); the old one is left as it was.
  std::atomic<StreamLocks *> locks{new StreamLocks};
};

constexpr unsigned long long kClosed = 1ull << 63;
constexpr const char *kSharedKey = "solvarin_support.output_gate.4";
constexpr auto kExitWait = std::chrono::seconds(1);
constexpr auto kExitPoll = std::chrono::milliseconds(1);
constexpr auto kDroppedPause = std::chrono::milliseconds(20);
// The longest a write waits for another writer of ours on its stream; then it writes all the
// same (the holder is stuck in the stream: a pipe nobody reads, say).
constexpr auto kStreamWait = std::chrono::seconds(1);
constexpr size_t kKeptStreams = 16;  // unused entries kept in the stream table, at most
// What a stream holds back after a write of unknown size in our turn: the next write flushes.
constexpr size_t kUnknownHeldBack = SIZE_MAX / 4;

// Whether the exit has closed the gate to the calling thread; callable without the GIL.
bool closed_to_caller(const Gate *g) {
  return (g->state.load() & kClosed) && g->closer.load() != PyThread_get_thread_ident();
}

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
  {
    // Writers waiting for their turn leave now, without entering their stream.
    StreamLocks *locks = g->locks.load();
    std::lock_guard<std::mutex> lock(locks->mutex);
    for (auto &entry : locks->streams) entry.second.freed.notify_all();
  }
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
  g->locks.store(new StreamLocks);  // the parent's is left as the fork found it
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

// One thread's turn on a stream among our writers, for the life of the object (made and
// ended with the GIL held). A thread that holds the stream's turn already has it again at
// once; another waits, without the GIL, until the holder ends its turn, the exit closes the
// gate to it, or kStreamWait has passed.
class StreamTurn {
 public:
  enum Outcome { kHeld, kWaitedOut, kClosedGate };

  StreamTurn(Gate *g, const void *stream) : gate_(g), stream_(stream) {
    const unsigned long me = PyThread_get_thread_ident();
    locks_ = g->locks.load();
    StreamLock *entry;
    {
      std::lock_guard<std::mutex> lock(locks_->mutex);
      entry = entry_ = &locks_->streams[stream];
      if (entry->owner == me) {
        ++entry->depth;
        return;
      }
      ++entry->users;  // keeps the entry while this thread waits
      if (entry->owner == 0) {
        entry->owner = me;
        entry->depth = 1;
        return;
      }
    }
    py::gil_scoped_release release;  // taken back once the table's mutex is let go
    std::lock_guard<std::mutex> lock(locks_->mutex);
    std::unique_lock<std::mutex> waiting(locks_->mutex, std::adopt_lock);
    const auto end = std::chrono::steady_clock::now() + kStreamWait;
    entry->freed.wait_until(waiting, end,
                            [&] { return entry->owner == 0 || closed_to_caller(g); });
    waiting.release();  // the lock_guard lets it go, before the GIL is taken back
    if (entry->owner == 0 && !closed_to_caller(g)) {
      entry->owner = me;
      entry->depth = 1;
      return;
    }
    outcome_ = closed_to_caller(g) ? kClosedGate : kWaitedOut;
    entry_ = nullptr;
    leave(*entry);
  }

  ~StreamTurn() {
    if (outcome_ != kHeld) return;
    if (gate_->locks.load() != locks_) return;  // forked meanwhile: the child's table is new
    std::lock_guard<std::mutex> lock(locks_->mutex);
    auto found = locks_->streams.find(stream_);
    if (found == locks_->streams.end()) return;
    StreamLock &entry = found->second;
    if (--entry.depth > 0) return;
    entry.owner = 0;
    leave(entry);
  }

  StreamTurn(const StreamTurn &) = delete;
  StreamTurn &operator=(const StreamTurn &) = delete;

  Outcome outcome() const { return outcome_; }
  // The stream's entry while the turn is held (null otherwise): the holder's alone.
  StreamLock *entry() const { return entry_; }

 private:
  // Counts the caller out of the entry (the table's mutex held): a waiter is woken to take
  // the free turn (one that left on its time-out or at the close passes it on the same way).
  // An entry nobody uses is kept for the stream's next write (a free entry is the same as
  // none, also for another stream made later at the same address), unless the table holds
  // more than a few: then the unused ones go.
  void leave(StreamLock &entry) {
    if (--entry.users > 0) {
      if (entry.owner == 0) entry.freed.notify_one();
      return;
    }
    if (locks_->streams.size() <= kKeptStreams) return;
    for (auto at = locks_->streams.begin(); at != locks_->streams.end();) {
      at = at->second.users == 0 ? locks_->streams.erase(at) : std::next(at);
    }
  }

  Gate *gate_;
  const void *stream_;
  StreamLocks *locks_;
  StreamLock *entry_ = nullptr;
  Outcome outcome_ = kHeld;
};

// Python 3.11's text stream, written by two threads at once, can lose what one of them
// wrote: a write that must first flush what the stream holds back (the held-back text and
// the new one would pass the stream's chunk size) lets the GIL go in that flush, and on its
// return puts its own text in place of what another thread wrote meanwhile, keeping the
// count of both (a later flush then writes heap bytes for the lost text). Our writers take
// turns, so only a thread of the application can meet one of ours there. So a write of ours
// never makes the stream flush first: once what ours gave the stream since they last
// flushed it could reach half its chunk size, ours flush it before writing (a flush that
// lets the GIL go after it has taken the held-back text, which loses nothing). That is one
// flush every few kilobytes, as the stream's own. Other streams get the text as it is.
void text_write(py::handle stream, py::handle text, StreamLock *entry) {
  using namespace literals;
  static PyObject *text_type = nullptr;  // this module's copy, kept (GIL held)
  if (!text_type) {
    text_type = module_attr("_io", "TextIOWrapper").release().ptr();
  }
  if (entry && Py_TYPE(stream.ptr()) == reinterpret_cast<PyTypeObject *>(text_type) &&
      PyUnicode_Check(text.ptr())) {
    // The most bytes the text can encode to (what the stream counts).
    const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    const size_t most = PyUnicode_IS_ASCII(text.ptr()) ? length : length * 4;
    if (entry->flush_at == 0 || entry->held_back + most > entry->flush_at) {
      // The chunk size, read again at each flush (a stream's can be changed).
      PyObject *chunk = PyObject_GetAttr(stream.ptr(), "_CHUNK_SIZE"_n.ptr());
      const Py_ssize_t size = chunk && PyLong_Check(chunk) ? PyLong_AsSsize_t(chunk) : -1;
      Py_XDECREF(chunk);
      if (size <= 0) PyErr_Clear();
      const size_t flush_at = size > 1 ? static_cast<size_t>(size) / 2 : 1;
      if (entry->flush_at != 0 || entry->held_back + most > flush_at) {
        steal(PyObject_CallMethodNoArgs(stream.ptr(), "flush"_n.ptr()));
        entry->held_back = 0;
      }
      entry->flush_at = flush_at;
    }
    entry->held_back += most;
  }
  steal(PyObject_CallMethodOneArg(stream.ptr(), "write"_n.ptr(), text.ptr()));
}

}  // namespace

namespace {

// Runs `write(entry)` in the caller's turn on `stream` (write_in_turn).
template <typename Write>
void in_turn(py::handle stream, Write &&write) {
  Gate *g = gate();
  StreamTurn turn(g, stream.ptr());
  // Checked with the GIL held, which the exit holds as it closes the gate: a write that
  // begins here is one the exit waits for.
  if (turn.outcome() == StreamTurn::kClosedGate || closed_to_caller(g)) return;
  write(turn.entry());
}

}  // namespace

void write_in_turn(py::handle stream, const std::function<void()> &write) {
  in_turn(stream, [&](StreamLock *entry) {
    // What `write` left held back is not known: the next write of ours flushes it first.
    if (entry) entry->held_back = kUnknownHeldBack;
    write();
  });
}

void write_whole(py::handle stream, py::handle text) {
  in_turn(stream, [&](StreamLock *entry) { text_write(stream, text, entry); });
}

namespace {

// The module sys.modules holds under `name`, read from the table itself:
// PyImport_GetModule also asks the module's spec whether it is still initialising, which
// costs a failed attribute look-up (its error message made) at every call.
py::object loaded(py::handle name) {
  PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
  if (module && PyModule_Check(module)) return py::reinterpret_borrow<py::object>(module);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(PyUnicode_AsUTF8(name.ptr()));
}

// Whether `print` is the interpreter's own builtins.print (not a rebinding).
bool builtin_print(PyObject *print) {
  if (!PyCFunction_Check(print)) return false;
  PyObject *self = PyCFunction_GET_SELF(print);
  const char *module = self && PyModule_Check(self) ? PyModule_GetName(self) : nullptr;
  if (!module) {
    PyErr_Clear();
    return false;
  }
  const char *name = reinterpret_cast<PyCFunctionObject *>(print)->m_ml->ml_name;
  return std::strcmp(module, "builtins") == 0 && name && std::strcmp(name, "print") == 0;
}

}  // namespace

void print_call(py::handle args, py::handle kwargs) {
  using namespace literals;
  OutputPass pass;
  if (!pass) return;
  // Owned: the values' str() runs code that could change the caller's dict.
  py::object sep = py::none(), end = py::none(), file = py::none(), flush = py::none();
  bool plain = true;  // only print's own keywords, with values it takes as they are
  if (kwargs && PyDict_Check(kwargs.ptr())) {
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(kwargs.ptr(), &at, &key, &value)) {
      py::object *slot = nullptr;
      if (PyUnicode_Check(key)) {
        if (PyUnicode_CompareWithASCIIString(key, "sep") == 0) slot = &sep;
        else if (PyUnicode_CompareWithASCIIString(key, "end") == 0) slot = &end;
        else if (PyUnicode_CompareWithASCIIString(key, "file") == 0) slot = &file;
        else if (PyUnicode_CompareWithASCIIString(key, "flush") == 0) slot = &flush;
      }
      if (slot) *slot = py::reinterpret_borrow<py::object>(value);
      else plain = false;
    }
  }
  for (PyObject *text : {sep.ptr(), end.ptr()}) {
    if (text != Py_None && !PyUnicode_Check(text)) plain = false;
  }
  // builtins.print itself when it was rebound (it is what the caller asked to go through),
  // or to give its own error.
  py::object print = steal(PyObject_GetAttr(loaded("builtins"_n).ptr(), "print"_n.ptr()));
  if (!plain || !builtin_print(print.ptr())) {
    steal(PyObject_Call(print.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
    return;
  }
  py::object stream = file;
  if (file.is_none()) {
    py::object sys = loaded("sys"_n);
    PyObject *out = PyDict_GetItemWithError(PyModule_GetDict(sys.ptr()), "stdout"_n.ptr());
    if (!out && PyErr_Occurred()) throw py::error_already_set();
    if (!out || out == Py_None) return;  // as print: nowhere to write (borrowed)
    stream = py::reinterpret_borrow<py::object>(out);
  }
  // The line as print writes it piece by piece: the values' str() joined by sep, then end.
  const Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
  py::tuple texts(count);
  for (Py_ssize_t index = 0; index < count; ++index) {
    PyObject *text = PyObject_Str(PyTuple_GET_ITEM(args.ptr(), index));
    if (!text) throw py::error_already_set();
    PyTuple_SET_ITEM(texts.ptr(), index, text);
  }
  py::str separator = sep.is_none() ? py::str(" ") : py::reinterpret_borrow<py::str>(sep);
  py::object joined = steal(PyUnicode_Join(separator.ptr(), texts.ptr()));
  py::str ending = end.is_none() ? py::str("\n") : py::reinterpret_borrow<py::str>(end);
  py::object line = steal(PyUnicode_Concat(joined.ptr(), ending.ptr()));
  const bool flushed = !flush.is_none() && truth(flush);
  in_turn(stream, [&](StreamLock *entry) {
    text_write(stream, line, entry);
    if (flushed) {
      steal(PyObject_CallMethodNoArgs(stream.ptr(), "flush"_n.ptr()));
      if (entry) entry->held_back = 0;
    }
  });
}

namespace {

void print_trace(py::handle traceback_module) {
  if (OutputPass pass; pass) {
    py::object err = module_attr("sys", "stderr");
    if (!err.is_none()) write_whole(err, traceback_module.attr("format_exc")());
  }
}

}  // namespace

void print_exc() {
  print_trace(loaded_module("traceback"));
}

void print_exc(py::handle traceback_module) {
  print_trace(traceback_module);
}

}  // namespace solvarin::support
