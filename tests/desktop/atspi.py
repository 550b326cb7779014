#!/usr/bin/python3
"""What assistive technology sees of Quillory's window, through AT-SPI (Debian's pyatspi).

    atspi.py tree                   the application's tree, one object a line (role, name, states)
    atspi.py find NAME ROLE         exits 0 when an object of that name and role is in the tree
    atspi.py watch SECONDS ACTION   walks the tree (WebKit sends events only for objects a
                                    client has touched), does ACTION ("press NAME", or
                                    "touch FILE" for a helper that waits on FILE), then prints
                                    the events seen for SECONDS: state changes and announcements
"""
import sys

import pyatspi

STATES = {pyatspi.STATE_PRESSED: "pressed", pyatspi.STATE_CHECKED: "checked",
          pyatspi.STATE_FOCUSED: "focused", pyatspi.STATE_EXPANDED: "expanded"}


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == "quillory":
            return app
    return None


def nodes(obj, depth=0, limit=40):
    if obj is None or depth > limit:
        return
    yield depth, obj
    for i in range(obj.childCount):
        try:
            yield from nodes(obj.getChildAtIndex(i), depth + 1, limit)
        except Exception:
            continue


def describe(obj):
    states = obj.getState()
    said = [word for state, word in STATES.items() if states.contains(state)]
    return "%s %r%s" % (obj.getRoleName(), obj.name, (" [" + ", ".join(said) + "]") if said else "")


def main():
    app = application()
    if app is None:
        print("no application named quillory on the accessibility bus")
        return 1
    what = sys.argv[1]
    if what == "tree":
        for depth, obj in nodes(app):
            print("  " * depth + describe(obj))
        return 0
    if what == "find":
        name, role = sys.argv[2], sys.argv[3]
        return 0 if any(o.name == name and o.getRoleName() == role for _, o in nodes(app)) else 1
    if what == "watch":
        seconds, action = float(sys.argv[2]), sys.argv[3]
        # Read as a screen reader reads: name, role and states of each object.
        all_nodes = [o for _, o in nodes(app)]
        for o in all_nodes:
            describe(o)
        seen = []

        # The page's objects live in WebKit's web process, which speaks for itself on the
        # bus: its events are not the program's application's.
        def heard(event):
            detail = event.any_data if isinstance(event.any_data, str) else event.detail1
            try:
                source = describe(event.source)
            except Exception as e:  # an object gone meanwhile
                source = "(%s)" % e
            seen.append("%s %s %r" % (event.type, source, detail))

        for kind in ("object:state-changed", "object:property-change", "object:children-changed",
                     "object:announcement", "object:text-changed:insert"):
            pyatspi.Registry.registerEventListener(heard, kind)
        verb, _, name = action.partition(" ")
        target = None
        if verb == "press":
            target = next((o for o in all_nodes if o.name == name), None)
            if target is None:
                print("nothing named %r" % name)
                return 1

        def act():
            if verb == "press":
                target.queryAction().doAction(0)
            elif verb == "touch":
                open(name, "w").close()
            return False

        # The program learns of new listeners through the registry: act once it has.
        from gi.repository import GLib
        loop = GLib.MainLoop()
        GLib.timeout_add(1000, act)
        GLib.timeout_add(int(seconds * 1000) + 1000, loop.quit)
        loop.run()
        for line in seen:
            print(line)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
