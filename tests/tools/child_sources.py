"""Source of child interpreters that more than one test folder starts."""

# `python -c STOPPED_HOLDER <file>`: takes an exclusive flock on <file> (made when missing),
# prints "held" and stops itself (SIGSTOP), holding the lock until it is killed.
STOPPED_HOLDER = """
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
os.kill(os.getpid(), signal.SIGSTOP)
"""

# The end of a child that closed a Tk window while a worker of it went on, and let the worker
# end with the collector off: prints "<label> freed left []" when reference counts alone
# freed the window (`window`, a weak reference to it) and left no Tk object or Matplotlib
# figure, then collects on another thread and prints "survived" (a Tk root freed off its
# thread aborts the process: "Tcl_AsyncDelete: async handler deleted by the wrong thread").
TK_LEFT_THEN_COLLECTED_ELSEWHERE = """
import gc, sys, threading, tkinter
kinds = (tkinter.Misc, tkinter.Variable, tkinter.Image)
if "matplotlib.figure" in sys.modules:
    kinds += (sys.modules["matplotlib.figure"].Figure,)
left = sorted({type(o).__name__ for o in gc.get_objects() if isinstance(o, kinds)})
print(label, "alive" if window() else "freed", "left", left)
gc.enable()
collector = threading.Thread(target=gc.collect)
collector.start()
collector.join()
print("survived")
"""
