#!/usr/bin/python3
"""TOLVO seen through AT-SPI, as a screen reader sees it, for the accessibility system test.

    AccessibilityProbe.py tree               the application's tree: role, name, value, states
    AccessibilityProbe.py panel              "ROLE NAME INDEX" of the panel among the app's children
    AccessibilityProbe.py focused            role and name of the focused object
    AccessibilityProbe.py set NAME VALUE     sets the value of the control called NAME
    AccessibilityProbe.py act NAME [ACTION]  does the control's action (its first one by default)
    AccessibilityProbe.py listen SECONDS     prints the window and focus events for that long (with
                                             their first detail: 1 gained, 0 lost)

Exits 1 with a message when the application or the control is not there.
"""
import sys
import time

import pyatspi


# The application's name as Qt gives it to the bus, the one a tray host shows as the item's title.
APPLICATION = "TOLVO"


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def application():
    # The registry learns of the application a moment after it starts.
    for _ in range(50):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == APPLICATION:
                return app
        time.sleep(0.1)
    fail(f"no application called {APPLICATION} on the accessibility bus")


def value_of(node):
    try:
        value = node.queryValue()
    except NotImplementedError:
        return None
    return value


def describe(node):
    role = node.getRoleName()
    words = [role, repr(node.name)]
    value = value_of(node)
    if value is not None:
        words.append("value=%g [%g..%g step %g]" % (value.currentValue, value.minimumValue,
                                                    value.maximumValue, value.minimumIncrement))
    if node.description:
        words.append("description=%r" % node.description)
    states = node.getState()
    marks = [name for name, state in (("checked", pyatspi.STATE_CHECKED), ("focused", pyatspi.STATE_FOCUSED))
             if states.contains(state)]
    if not states.contains(pyatspi.STATE_ENABLED):
        marks.append("disabled")
    if not states.contains(pyatspi.STATE_SHOWING):
        marks.append("not-showing")
    if marks:
        words.append("[" + ",".join(marks) + "]")
    try:
        actions = node.queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        if names:
            words.append("actions=" + "/".join(names))
    except NotImplementedError:
        pass
    return " ".join(words)


def walk(node, depth=0):
    yield depth, node
    for child in node:
        if child is not None:
            yield from walk(child, depth + 1)


def has_actions(node):
    try:
        return node.queryAction().nActions > 0
    except NotImplementedError:
        return False


# A control: a label of the same name ("Bass" under the readout) is not one.
def find(name, usable):
    for _, node in walk(application()):
        if node.name == name and usable(node):
            return node
    fail("no control called %r" % name)


def main(argv):
    if len(argv) < 2:
        fail(__doc__)
    command = argv[1]
    if command == "tree":
        for depth, node in walk(application()):
            print("  " * depth + describe(node))
    elif command == "panel":
        app = application()
        for index, child in enumerate(app):
            if child is not None and child.name == "TOLVO" and child.getRoleName() in ("frame", "dialog"):
                parent = child.parent
                print(child.getRoleName(), child.name, child.getIndexInParent(),
                      "parent=" + (parent.name if parent is not None else "none"))
                return
        fail("the application has %d children and no panel" % app.childCount)
    elif command == "focused":
        for _, node in walk(application()):
            if node.getState().contains(pyatspi.STATE_FOCUSED) and node.getRoleName() not in ("frame", "dialog"):
                print(node.getRoleName(), node.name)
                return
        fail("nothing is focused")
    elif command == "set":
        value = value_of(find(argv[2], lambda node: value_of(node) is not None))
        value.currentValue = float(argv[3])
    elif command == "act":
        actions = find(argv[2], has_actions).queryAction()
        names = [actions.getName(i) for i in range(actions.nActions)]
        wanted = argv[3] if len(argv) > 3 else names[0]
        if wanted not in names:
            fail("%s has no action %s (only %s)" % (argv[2], wanted, names))
        actions.doAction(names.index(wanted))
    elif command == "listen":
        from gi.repository import GLib

        def heard(event):
            source = event.source
            if source is None or source.getApplication() is None or source.getApplication().name != APPLICATION:
                return
            print(event.type, source.getRoleName(), repr(source.name), event.detail1, flush=True)

        for kind in ("window:activate", "window:deactivate", "window:create", "focus:", "object:state-changed:focused"):
            pyatspi.Registry.registerEventListener(heard, kind)
        GLib.timeout_add(int(float(argv[2]) * 1000), pyatspi.Registry.stop)
        pyatspi.Registry.start()
    else:
        fail(__doc__)


if __name__ == "__main__":
    main(sys.argv)
