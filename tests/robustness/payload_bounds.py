"""What the direct line's reader promises a payload of a decoded size, as the tests that judge
it measure: its budget (the most its reading may hold at once) and its work bound (the
processor time it may take), and the process's own figures they are measured by.

- budget(size): the reader's factor times the length and its constant, never past its ceiling;
- work_bound(size): 1 s for a payload below 1 MiB decoded and 1 s per MiB above it, allowed
  MARGIN times over (DEBUG_MARGIN under the debug allocator, which slows every allocation):
  what is measured is processor time, which a loaded machine slows too, and an unbounded step
  takes tens of seconds;
- Peak: the growth of this process's peak resident size over a span (VmHWM, started again
  from the current size through /proc/self/clear_refs), through descriptors opened once, so
  that a process confined to a folder of its own can still measure itself.
"""
import os
import re

MiB = 1 << 20
DEBUG = os.environ.get("PYTHONMALLOC", "").startswith("debug")
MARGIN = 1.5
DEBUG_MARGIN = 4.0


def budget(size):
    """What the reader lets a payload of `size` decoded bytes hold."""
    from solvarin_probe import plain_pickle

    made = plain_pickle.FACTOR * size + plain_pickle.CONSTANT
    ceiling = getattr(plain_pickle, "CEILING", None)
    return made if ceiling is None else min(made, ceiling)


def work_bound(size):
    """The processor seconds a payload of `size` decoded bytes may take, with the margin."""
    return max(1.0, size / MiB) * (DEBUG_MARGIN if DEBUG else MARGIN)


class Peak:
    """The growth of this process's peak resident size since the last `start()`."""

    def __init__(self):
        self.status = os.open("/proc/self/status", os.O_RDONLY | os.O_CLOEXEC)
        self.clear = os.open("/proc/self/clear_refs", os.O_WRONLY | os.O_CLOEXEC)
        self.base = 0

    def field(self, name):
        text = os.pread(self.status, 1 << 14, 0).decode()
        return int(re.search(name + r":\s+(\d+) kB", text).group(1)) << 10

    def start(self):
        os.write(self.clear, b"5")  # the peak starts again from the current size
        self.base = self.field("VmRSS")

    def grown(self):
        return self.field("VmHWM") - self.base
