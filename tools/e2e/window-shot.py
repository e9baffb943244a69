#!/usr/bin/python3
# Writes the window titled by the first argument, as the X server shows it, to
# the PNG file named by the second. WebDriver's screenshot waits for a
# compositing frame, which a view drawn without GL compositing never makes.
import subprocess
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

title, path = sys.argv[1], sys.argv[2]
ids = subprocess.run(
    ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True, text=True
).stdout.split()
if not ids:
    sys.exit(f"no window titled {title}")
out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True).stdout
g = dict(line.split("=", 1) for line in out.split())
pixbuf = Gdk.pixbuf_get_from_window(
    Gdk.get_default_root_window(), int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
)
if pixbuf is None:
    sys.exit("the screen could not be read")
pixbuf.savev(path, "png", [], [])
