// Our threads' writes to the standard streams, stopped when the interpreter exits.
//
// A daemon thread still writing to sys.stdout or sys.stderr when the interpreter finalises
// can be ended while it holds the stream's buffer lock; the final flush then aborts the
// process ("Fatal Python error: _enter_buffered_busy: could not acquire lock ..."). Every
// write of ours to those streams passes one gate per process: an atexit hook (run on the
// exiting thread before finalisation, while the threads still run) closes it and waits at
// most a second in all for the writes that are in progress; from then on a write of any
// other thread is dropped. The exiting thread itself always writes. Nothing changes while
// the process runs. A forked child starts with no write in progress and the gate as the
// parent had it: open, unless the parent was already exiting; a pass open across the fork
// (a thread hook that forks, say) ends in the child without counting down.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace solvarin::support {

namespace py = pybind11;

// One write (or a few that belong together) let through the gate for the life of the
// object, when the gate is open: `if (OutputPass pass; pass) stream.write(...)`. Made with
// the GIL held; the first one in the process also registers the atexit hook. Keep the scope
// to the write itself: the exit waits for it.
class OutputPass {
 public:
  OutputPass();
  ~OutputPass();
  OutputPass(const OutputPass &) = delete;
  OutputPass &operator=(const OutputPass &) = delete;

  explicit operator bool() const noexcept { return open_; }

 private:
  void *gate_;
  unsigned long forks_;  // the gate's fork count when the pass was counted
  bool open_;
};

// Makes the gate and registers its hooks now, if not yet done, so that a thread whose first
// write comes while the interpreter already exits finds the hook in place. Called with the
// GIL held (park_thread_at_exit calls it on a module's first toolkit call); true once the
// gate exists. A failure leaves no error set; the next pass tries again.
bool prepare_output_gate() noexcept;

// Runs `write` (which writes to `stream`) in the calling thread's turn among our writers on
// that stream, through the caller's pass: one lock per stream, held for the write only. A
// thread that holds the stream's turn already (a stream whose own write prints through our
// writers) goes straight through; another waits for its turn without the GIL, at most a
// second (then it writes all the same). Once the exit has closed the gate, a thread other
// than the exiting one waiting for its turn leaves at once and `write` is not called. Called
// with the GIL held, inside an OutputPass; `write` runs with the GIL held.
void write_in_turn(py::handle stream, const std::function<void()> &write);

// `stream.write(text)` (a str) as one write in the caller's turn (write_in_turn): the stream
// itself translates the newlines, encodes and buffers, as it does for print, and what our
// writers write to one stream comes out in whole pieces.
void write_whole(py::handle stream, py::handle text);

// builtins.print(*args, **kwargs) through the gate, its line made whole (the values' str()
// joined by `sep`, then `end`) and written with write_whole; keywords print does not take,
// or a sep/end that is not a str or None, go to builtins.print itself for its error.
void print_call(py::handle args, py::handle kwargs);

// traceback.print_exc() (looked up at the call) through the gate: the exception being
// handled printed to sys.stderr, or nothing once the exit has closed the gate. A module
// that binds `traceback` among its globals passes that module (`global("traceback")`), so
// a rebinding of the name is followed.
void print_exc();
void print_exc(py::handle traceback_module);

}  // namespace solvarin::support
