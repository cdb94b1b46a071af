"""Panning in the fit inspector against an image viewer's redraw: crop what shows, resize it.

Run on its own (an X display is needed; without DISPLAY an Xvfb of its own is started):
    SOLVARIN_BUILD_DIR=build /usr/bin/python3 bench/bench_fit_inspector_pan.py
A 4000 x 3000 picture at scale 0.5 is dragged by 200 motion events, once through the
inspector's `do_pan` and once, in the same window, through the peer below: what an image
viewer does on every event, cropping the part of the picture the canvas shows and resampling
only that (LANCZOS) into a new PhotoImage. Both must end at the same position and show the
same pixels on the screen, within 2 levels, a 3-pixel border aside (the crop's edges are
resampled from fewer neighbours).
"""
import sys
from pathlib import Path
from types import SimpleNamespace

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.home("bench-fit-inspector-")

import numpy as np  # noqa: E402
from PIL import Image, ImageGrab, ImageTk  # noqa: E402

from solvarin_client.visualise.fit_inspector import FitInspector  # noqa: E402

EVENTS = harness.size(200, 5)
BORDER = 3
LEVELS = 2


def picture():
    """4000 x 3000 with detail both ways: gradients across and down, and a checker."""
    x = np.arange(4000)[None, :]
    y = np.arange(3000)[:, None]
    rgb = np.empty((3000, 4000, 3), dtype=np.uint8)
    rgb[..., 0] = x * 255 // 3999
    rgb[..., 1] = y * 255 // 2999
    rgb[..., 2] = ((x // 37 + y // 23) % 2) * 200 + 20
    return Image.fromarray(rgb, "RGB")


def viewer_display(self):
    """The redraw of an image viewer: the canvas's scroll region is the whole picture at its
    scale, and only the part in view is cropped from the picture and resized."""
    if self.image is None:
        return
    scale = self.image_scale
    x, y = self.image_position
    width, height = int(self.image.width * scale), int(self.image.height * scale)
    canvas = self.canvas
    canvas.delete("all")
    canvas.config(scrollregion=(x, y, x + width, y + height))
    left, top = canvas.canvasx(0), canvas.canvasy(0)
    right, bottom = left + canvas.winfo_width(), top + canvas.winfo_height()
    x0, y0 = max(left, x), max(top, y)
    x1, y1 = min(right, x + width), min(bottom, y + height)
    if x1 > x0 and y1 > y0:
        box = tuple(int(round(v)) for v in ((x0 - x) / scale, (y0 - y) / scale,
                                            (x1 - x) / scale, (y1 - y) / scale))
        shown = self.image.crop(box).resize((int(x1 - x0), int(y1 - y0)), Image.Resampling.LANCZOS)
        self.tk_image = ImageTk.PhotoImage(shown, master=self.root)
        canvas.create_image(x0, y0, anchor="nw", image=self.tk_image)
    self.update_status()


def viewer_pan(self, event):
    if self.drag_start is None:
        return
    self.image_position[0] += event.x - self.drag_start[0]
    self.image_position[1] += event.y - self.drag_start[1]
    self.drag_start = (event.x, event.y)
    viewer_display(self)


def on_screen(viewer):
    """The canvas's pixels as the display shows them."""
    canvas = viewer.canvas
    viewer.root.update()
    x, y = canvas.winfo_rootx(), canvas.winfo_rooty()
    grab = ImageGrab.grab(bbox=(x, y, x + canvas.winfo_width(), y + canvas.winfo_height()))
    return np.asarray(grab.convert("RGB"), dtype=np.int16)


def same_view(ours, peer):
    (ours_end, ours_pixels), (peer_end, peer_pixels) = ours, peer
    assert ours_end == peer_end == [EVENTS, EVENTS // 2], (ours_end, peer_end)
    assert ours_pixels.shape == peer_pixels.shape, (ours_pixels.shape, peer_pixels.shape)
    inner = (slice(BORDER, -BORDER), slice(BORDER, -BORDER))
    worst = int(np.abs(ours_pixels[inner] - peer_pixels[inner]).max())
    assert worst <= LEVELS, f"the views differ by up to {worst} levels"


def build():
    viewer = FitInspector()
    viewer.image = picture()
    bench = harness.Bench(__file__)
    bench.cleanup(viewer.root.destroy)

    def start(side):
        viewer.image_scale, viewer.image_position = 0.5, [0, 0]
        if side == "ours":
            viewer.tk_image = None  # the peer's photo is not the inspector's rendition
            viewer.display_image()
        else:
            viewer_display(viewer)
        viewer.root.update()
        viewer.start_pan(SimpleNamespace(x=0, y=0))

    def drag(pan):
        for step in range(1, EVENTS + 1):
            pan(SimpleNamespace(x=step, y=step // 2))
        viewer.root.update()
        viewer.end_pan(None)
        return list(viewer.image_position)

    def ours():
        return drag(viewer.do_pan)

    def peer():
        return drag(lambda event: viewer_pan(viewer, event))

    def check(ours_end, peer_end):
        # The screen holds the peer's view now; the inspector's is drawn again to compare.
        peer_view = on_screen(viewer)
        viewer.tk_image = None
        viewer.image_position = list(ours_end)
        viewer.display_image()
        same_view((ours_end, on_screen(viewer)), (peer_end, peer_view))

    bench.path("200 pan events over 4000x3000 at scale 0.5", ours, peer, setup=start, check=check,
               peer_label="crop the visible region, then resize it (LANCZOS)")
    return bench


if __name__ == "__main__":
    harness.ensure_display()
    harness.main(build)
