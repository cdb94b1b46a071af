"""Confinement of a sweep child: whatever a call does, it stays inside the child's own
temporary folder, on 127.0.0.1, and in its own process.

- Writes: the kernel refuses every write, creation, removal and rename outside the folder
  (Landlock, where the kernel has it; the native code of the modules is bound as well), and an
  audit hook refuses them at the Python level with PermissionError (always).
- Network: the audit hook refuses to look up names other than localhost and to connect,
  bind or send to any address but a loopback one.
- Processes and signals: starting a program, forking and sending a signal (other than 0, the
  liveness probe) are refused; os._exit and os.abort raise instead of ending the sweep.
- Time: `time.sleep` in a thread that makes the sweep's calls sleeps at most a millisecond and
  moves the clocks of `time.time` and `time.monotonic` on by the rest, so a retry loop with
  pauses, or a poll until a deadline, ends soon; other threads sleep as asked. SIGALRM and
  its timer belong to the sweep.
- Resources: no core files; 16 GB of address space (room for a couple of thousand threads'
  stacks), so that a huge allocation fails at once instead of starving the machine.
"""
import ctypes
import errno
import ipaddress
import os
import signal
import socket
import sys
import threading
import time

# Threads in which the sweep makes its calls (see `time.sleep` above).
calling = threading.local()

_real_exit = os._exit
_real_setitimer = signal.setitimer
_real_signal = signal.signal


def exit_now(status):
    """Ends the child at once (buffers flushed by the caller)."""
    _real_exit(status)


def set_timer(seconds, interval=0.0):
    """The sweep's own SIGALRM timer (calls may not set one)."""
    _real_setitimer(signal.ITIMER_REAL, seconds, interval)


def on_alarm(handler):
    _real_signal(signal.SIGALRM, handler)


# --- writes --------------------------------------------------------------------------

_LANDLOCK_CREATE_RULESET, _LANDLOCK_ADD_RULE, _LANDLOCK_RESTRICT_SELF = 444, 445, 446
_RULE_PATH_BENEATH = 1
_FS_WRITE_FILE = 1 << 1
_FS_TRUNCATE = 1 << 14
# Writing a file, removing, making every kind of entry, renaming across folders, truncating.
_FS_CHANGES = {1: 0x1FF2, 2: 0x3FF2, 3: 0x7FF2}
_SCOPE_SIGNAL = 1 << 1


class _PathBeneath(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("allowed_access", ctypes.c_uint64), ("parent_fd", ctypes.c_int32)]


def _restrict_writes_in_kernel(root):
    """Landlock: changes to the file system only beneath `root` (and writes to /dev/null),
    signals only within the child. False where the kernel has no Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    syscall = libc.syscall
    syscall.restype = ctypes.c_long
    abi = syscall(_LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0), ctypes.c_uint32(1))
    if abi < 1:
        return False
    changes = _FS_CHANGES[min(abi, 3)]
    # struct landlock_ruleset_attr: handled_access_fs, handled_access_net, scoped.
    attr = (ctypes.c_uint64 * 3)(changes, 0, _SCOPE_SIGNAL if abi >= 6 else 0)
    size = ctypes.sizeof(attr) if abi >= 6 else 8
    ruleset = syscall(_LANDLOCK_CREATE_RULESET, ctypes.byref(attr), ctypes.c_size_t(size),
                      ctypes.c_uint32(0))
    if ruleset < 0:
        return False
    try:
        for path, access in ((root, changes),
                             ("/dev/null", _FS_WRITE_FILE | (_FS_TRUNCATE if abi >= 3 else 0))):
            fd = os.open(path, os.O_PATH | os.O_CLOEXEC)
            try:
                rule = _PathBeneath(access, fd)
                if syscall(_LANDLOCK_ADD_RULE, ctypes.c_int(ruleset), ctypes.c_int(_RULE_PATH_BENEATH),
                           ctypes.byref(rule), ctypes.c_uint32(0)) != 0:
                    return False
            finally:
                os.close(fd)
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            return False
        return syscall(_LANDLOCK_RESTRICT_SELF, ctypes.c_int(ruleset), ctypes.c_uint32(0)) == 0
    finally:
        os.close(ruleset)


_WRITE_FLAGS = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND


def _inside(path, roots):
    if isinstance(path, int):
        return True  # an open descriptor
    try:
        full = os.path.realpath(os.fsdecode(path))
    except (TypeError, ValueError):
        return True  # the call itself refuses it
    return any(full == root or full.startswith(root + os.sep) for root in roots)


# Audit events that change the file system, with the positions of their path arguments.
_PATH_EVENTS = {
    "os.remove": (0,), "os.rmdir": (0,), "os.mkdir": (0,), "os.rename": (0, 1),
    "os.link": (0, 1), "os.symlink": (1,), "os.truncate": (0,), "os.chmod": (0,),
    "os.chown": (0,), "os.utime": (0,), "os.chdir": (0,), "os.mkfifo": (0,), "os.mknod": (0,),
    "os.setxattr": (0,), "os.removexattr": (0,), "shutil.rmtree": (0,),
    "shutil.copyfile": (1,), "shutil.copymode": (1,), "shutil.copystat": (1,),
    "shutil.copytree": (1,), "shutil.unpack_archive": (1,), "shutil.make_archive": (0,),
}
_REFUSED_EVENTS = {
    "subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork",
    "os.forkpty", "os.startfile", "pty.spawn", "webbrowser.open", "signal.pthread_kill",
}


# --- network -------------------------------------------------------------------------

def _loopback(host):
    if host in ("localhost", "localhost.localdomain"):
        return True
    try:
        return ipaddress.ip_address(str(host).split("%")[0]).is_loopback
    except ValueError:
        return False


def _numeric(host):
    """An address written out: resolving it asks no name server."""
    try:
        ipaddress.ip_address(str(host).split("%")[0])
        return True
    except ValueError:
        return False


def _check_address(event, address):
    if isinstance(address, (str, bytes)):  # a Unix socket: a file like any other
        return
    if isinstance(address, tuple) and address and not _loopback(address[0]):
        raise OSError(errno.ENETUNREACH, f"{event} to {address[0]!r} refused by the sweep")


def _audit(roots):
    def hook(event, args):
        if event == "open":
            path, mode, flags = args
            writes = (isinstance(mode, str) and any(c in mode for c in "wax+")) or (
                isinstance(flags, int) and flags & _WRITE_FLAGS)
            if writes and not _inside(path, roots):
                raise PermissionError(errno.EACCES, "write outside the sweep's folder", path)
        elif event in _PATH_EVENTS:
            for index in _PATH_EVENTS[event]:
                if index < len(args) and args[index] is not None and not _inside(args[index], roots):
                    raise PermissionError(errno.EACCES, f"{event} outside the sweep's folder",
                                          args[index])
        elif event == "sqlite3.connect":
            database = os.fsdecode(args[0]) if isinstance(args[0], (str, bytes)) else ""
            if database.startswith("file:"):  # a URI: its path, before the query
                database = database[5:].split("?")[0].removeprefix("//localhost")
            if database not in ("", ":memory:") and not _inside(database, roots):
                raise PermissionError(errno.EACCES, "database outside the sweep's folder", database)
        elif event in _REFUSED_EVENTS:
            raise PermissionError(errno.EPERM, f"{event} refused by the sweep")
        elif event in ("os.kill", "os.killpg"):
            if args[1] != 0:
                raise PermissionError(errno.EPERM, f"{event} refused by the sweep")
        elif event in ("socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyname_ex",
                       "socket.gethostbyaddr"):
            host = args[0].decode() if isinstance(args[0], bytes) else args[0]
            if host not in (None, "") and not _loopback(host) and not _numeric(host):
                raise socket.gaierror(socket.EAI_NONAME, f"{host!r}: names are not resolved here")
        elif event in ("socket.connect", "socket.bind"):
            _check_address(event, args[1])
        elif event == "socket.sendto":
            _check_address(event, args[1])

    return hook


# --- time, exits, signals ------------------------------------------------------------

def _patch_runtime():
    real_sleep, real_time, real_monotonic = time.sleep, time.time, time.monotonic
    skipped = [0.0]  # the seconds that calls asked to sleep and did not

    def sleep(seconds):
        if getattr(calling, "active", False) and type(seconds) in (int, float) \
                and 0.001 < seconds < 1e7:
            real_sleep(0.001)
            skipped[0] += seconds - 0.001
        else:
            real_sleep(seconds)  # odd values keep their own answer

    time.sleep = sleep
    time.time = lambda: real_time() + skipped[0]
    time.monotonic = lambda: real_monotonic() + skipped[0]

    def refuse(name):
        def refused(*args, **kwargs):
            raise PermissionError(errno.EPERM, f"{name} refused by the sweep")
        refused.__name__ = name.rsplit(".", 1)[-1]
        return refused

    os._exit = refuse("os._exit")
    os.abort = refuse("os.abort")
    signal.raise_signal = refuse("signal.raise_signal")
    signal.setitimer = refuse("signal.setitimer")
    signal.alarm = refuse("signal.alarm")
    def guarded_signal(number, handler):
        if number == signal.SIGALRM:  # the sweep's own time limit
            raise PermissionError(errno.EPERM, "SIGALRM belongs to the sweep")
        return _real_signal(number, handler)

    signal.signal = guarded_signal


def confine(root):
    """Confines this process to the folder `root` (see the module text). Call first, before
    any thread starts: the kernel's restriction holds for the calling thread and what it
    starts. Returns whether the kernel enforces it too."""
    import resource

    root = os.path.realpath(root)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer (the by-hand sanitizer run) reserves terabytes of address space
        # for its shadow memory at start, so the cap is left out under it.
        resource.setrlimit(resource.RLIMIT_AS, (16 << 30, 16 << 30))
    try:
        in_kernel = _restrict_writes_in_kernel(root)
    except (OSError, AttributeError):
        in_kernel = False
    sys.addaudithook(_audit([root, "/dev/null"]))
    _patch_runtime()
    return in_kernel
