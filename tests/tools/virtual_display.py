"""A virtual X display of our own, for the window tests and the window benchmarks."""
import os
import subprocess


def start_xvfb():
    """Starts `Xvfb -displayfd` (1920x1080x24, no TCP, no window manager) and points DISPLAY
    at it; returns the server process. RuntimeError when it stops before naming its display."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                server.kill()
                server.wait()
                raise RuntimeError("Xvfb stopped before it named its display")
            number += chunk
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return server


def stop_xvfb(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
