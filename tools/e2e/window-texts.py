#!/usr/bin/python3
# Prints, as a JSON list, the text of every label in the windows of the
# application named by the first argument, read through the desktop's
# accessibility bus the way a screen reader reads them.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, out, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.get_role_name()
        name = node.get_name()
        count = node.get_child_count()
    except Exception:
        return
    if role == "label" and name:
        out.append(name)
    for i in range(count):
        try:
            walk(node.get_child_at_index(i), out, depth + 1)
        except Exception:
            pass


texts = []
desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    try:
        if app is not None and app.get_name() == sys.argv[1]:
            walk(app, texts)
    except Exception:
        pass
print(json.dumps(texts))
