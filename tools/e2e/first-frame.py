#!/usr/bin/python3
# Waits for the window titled by the first argument to be mapped, then reads
# the screen until a square in the window is drawn in one colour (the X
# server's root pattern is not, nor is the black of a window not drawn yet),
# and prints that first colour as JSON: {"colour": "#rrggbb", "afterMapMs": n}.
# Gives up after the second argument's seconds.
# A third argument names a PNG file for that frame of the whole window.
import json
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

title, limit = sys.argv[1], float(sys.argv[2])
deadline = time.monotonic() + limit
SIDE = 16


def mapped():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def geometry(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


wid = None
while wid is None:
    if time.monotonic() > deadline:
        sys.exit("the window never mapped")
    wid = mapped()
seen = time.monotonic()
x, y, w, h = geometry(wid)
root = Gdk.get_default_root_window()
# Low in the middle: below where a page's first content would be.
px, py = x + w // 2 - SIDE // 2, y + h - 3 * SIDE
while time.monotonic() < deadline:
    pixbuf = Gdk.pixbuf_get_from_window(root, px, py, SIDE, SIDE)
    if pixbuf is None:
        continue
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    pixels = {bytes(data[r * stride + c * n : r * stride + c * n + 3]) for r in range(SIDE) for c in range(SIDE)}
    # Xvfb shows a mapped window that nothing has drawn yet as black (a
    # compositing desktop shows nothing): that is no frame of ours.
    if len(pixels) == 1 and pixels != {bytes(3)}:
        (p,) = pixels
        if len(sys.argv) > 3:
            Gdk.pixbuf_get_from_window(root, x, y, w, h).savev(sys.argv[3], "png", [], [])
        print(json.dumps({"colour": "#" + p.hex(), "afterMapMs": round((time.monotonic() - seen) * 1000)}))
        sys.exit(0)
sys.exit("the window was never drawn in one colour")
