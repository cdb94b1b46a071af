// The module's clock, and the age of a wall-clock stamp judged across the wall clock's jumps.
//
// Signal files and claims carry wall-clock times (a file's modification time, a claim's
// "time"), since those are what every process and host on a folder share. The wall clock
// jumps (an NTP step, a hand-set clock, a resumed virtual machine), and an age read as
// "wall clock now minus stamp" jumps with it: a forward jump makes a fresh signal look old
// (the clean-up would report and delete it before the stages have seen it), a backward one
// makes an old one look young. So every reading of the wall clock is paired with one of a
// steady clock, and the process keeps an account of the offsets between the two: a change
// of the offset by more than kJumpSeconds between two readings is a jump, and starts a new
// span of that account. A stamp is turned back into steady time through the offset of the
// span it was taken in, and aged by the steady clock.
//
// A stamp can fit more than one span (a backward jump makes one wall-clock time happen
// twice): its age is then the youngest it can be, so that nothing is judged old before its
// time. Stamps from before this process's first reading are read through its first span. A
// stamp that fits none (one of a clock that is not this machine's) is aged by the wall clock
// as it reads now. The account keeps kMaxSpans spans, the oldest merged into its successor.
#include "terminate.hpp"

#include <solvarin/support/calls.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace solvarin::terminate_module {

using namespace solvarin::support::literals;

namespace {

// A change of offset past this is a jump: more than a clock slewed by NTP (at most 0.5 ms a
// second) drifts between two readings minutes apart, less than anything a user would see.
constexpr double kJumpSeconds = 1.0;

// The room given to a stamp at a span's ends: the time between a file's write and the
// reading that dated it, and a file system's coarse time stamps.
constexpr double kSlackSeconds = 2.0;

constexpr size_t kMaxSpans = 16;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Span {
  double from = -kInfinity;  // steady time from which the offset may have held
  double to = kInfinity;     // steady time until which it may have held
  double offset = 0;         // wall clock minus steady clock
};

struct Account {
  std::vector<Span> spans;
  double last_steady = 0;
};

Account &account() {
  static auto *kept = new Account();  // kept for the process; read and changed with the GIL
  return *kept;
}

void record(const Now &reading) {
  Account &kept = account();
  const double offset = reading.wall - reading.steady;
  if (kept.spans.empty()) {
    kept.spans.push_back({-kInfinity, kInfinity, offset});
  } else if (std::fabs(offset - kept.spans.back().offset) <= kJumpSeconds) {
    kept.spans.back().offset = offset;  // follows a slewed clock's drift
  } else {
    // The jump came after the last reading and by this one.
    kept.spans.back().to = reading.steady;
    kept.spans.push_back({kept.last_steady, kInfinity, offset});
    if (kept.spans.size() > kMaxSpans) {
      kept.spans.erase(kept.spans.begin());
      kept.spans.front().from = -kInfinity;
    }
  }
  kept.last_steady = std::max(kept.last_steady, reading.steady);
}

double as_double(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

}  // namespace

Now now() {
  py::object time = global("time"_n);
  Now reading;
  reading.wall = as_double(support::call(support::get_attr(time, "time"_n)));
  reading.steady = as_double(support::call(support::get_attr(time, "clock_gettime"_n),
                                           support::get_attr(time, "CLOCK_BOOTTIME"_n)));
  record(reading);
  return reading;
}

double age_of(double stamp, const Now &at) {
  const std::vector<Span> &spans = account().spans;
  if (spans.empty() || !std::isfinite(stamp)) return at.wall - stamp;
  double fitting = kInfinity;
  for (const Span &span : spans) {
    const double taken = stamp - span.offset;  // in steady time, were it of this span
    if (taken >= span.from - kSlackSeconds &&
        taken <= std::min(span.to, at.steady) + kSlackSeconds) {
      fitting = std::min(fitting, at.steady - taken);
    }
  }
  return fitting != kInfinity ? fitting : at.wall - stamp;
}

}  // namespace solvarin::terminate_module
