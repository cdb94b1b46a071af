"""Panning in the fit inspector against a plain-Python transcription that redraws by
resampling.

Run by hand under an X display (Xvfb will do):
    SOLVARIN_BUILD_DIR=build xvfb-run -a /usr/bin/python3 bench/bench_fit_inspector_pan.py
A 4000 x 3000 picture at scale 0.5 is dragged by 200 motion events, once through the
inspector's `do_pan` and once, in the same window, through the plain version below (each
event: one LANCZOS resample of the full picture and a new PhotoImage). Checks that both end
at the same position with a picture of the same size, prints both times and the ratio
plain / ours; exits non-zero below 10.
"""
import os
import sys
import tempfile
import time
from pathlib import Path
from types import SimpleNamespace

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(os.environ.get("SOLVARIN_BUILD_DIR", ROOT / "build"))
sys.path.insert(0, str(BUILD / "python"))
os.environ["HOME"] = tempfile.mkdtemp(prefix="bench-fit-inspector-")

from PIL import Image, ImageTk  # noqa: E402

from solvarin_client.visualise.fit_inspector import FitInspector  # noqa: E402

REQUIRED = 10.0
EVENTS = 200


def plain_display(self):
    """The image display step by step, resampling the full picture every time."""
    if self.image is None:
        return
    new_width = int(self.image.width * self.image_scale)
    new_height = int(self.image.height * self.image_scale)
    resized = self.image.resize((new_width, new_height), Image.Resampling.LANCZOS)
    self.tk_image = ImageTk.PhotoImage(resized, master=self.root)
    self.canvas.delete("all")
    self.canvas.create_image(self.image_position[0], self.image_position[1], anchor="nw",
                             image=self.tk_image)
    self.canvas.config(scrollregion=self.canvas.bbox("all"))
    self.update_status()


def plain_pan(self, event):
    if self.drag_start is None:
        return
    dx = event.x - self.drag_start[0]
    dy = event.y - self.drag_start[1]
    self.image_position[0] += dx
    self.image_position[1] += dy
    self.drag_start = (event.x, event.y)
    plain_display(self)


def drag(viewer, pan):
    viewer.image_scale, viewer.image_position = 0.5, [0, 0]
    viewer.display_image()
    viewer.root.update()
    viewer.start_pan(SimpleNamespace(x=0, y=0))
    started = time.perf_counter()
    for step in range(1, EVENTS + 1):
        pan(SimpleNamespace(x=step, y=step // 2))
    viewer.root.update()
    elapsed = time.perf_counter() - started
    viewer.end_pan(None)
    return elapsed, list(viewer.image_position), (viewer.tk_image.width(),
                                                  viewer.tk_image.height())


def main():
    viewer = FitInspector()
    viewer.image = Image.linear_gradient("L").resize((4000, 3000)).convert("RGB")
    ours, ours_end, ours_size = drag(viewer, viewer.do_pan)
    plain, plain_end, plain_size = drag(viewer, lambda event: plain_pan(viewer, event))
    viewer.root.destroy()
    assert ours_end == plain_end == [EVENTS, EVENTS // 2], (ours_end, plain_end)
    assert ours_size == plain_size == (2000, 1500), (ours_size, plain_size)
    ratio = plain / ours
    print(f"{EVENTS} pan events over 4000x3000 at scale 0.5: ours {ours * 1e3:.1f} ms, "
          f"plain {plain * 1e3:.1f} ms, ratio plain/ours {ratio:.1f}x")
    if ratio < REQUIRED:
        print(f"below the required {REQUIRED}x")
        sys.exit(1)


if __name__ == "__main__":
    main()
