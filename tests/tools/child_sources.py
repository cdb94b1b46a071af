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
