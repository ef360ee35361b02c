#!/usr/bin/python3
# The window as a screen reader meets it: the real tool's accessibility tree read over AT-SPI
# (what Orca reads on Linux), while real keys (xdotool, through the X server) do the operator's
# task. Run under Xvfb in a session bus of its own (dbus-run-session), where at-spi2-core's bus is
# started on demand:
#
#   dbus-run-session -- xvfb-run -a /usr/bin/python3 a11y_test.py path/to/rolvane_a11y_tool
#
# Debian's python3 and its python3-pyatspi; Qt's AT-SPI actions on buttons are not dependable in
# 6.4, so everything is pressed with keys.

import os
import subprocess
import sys
import tempfile
import time

import pyatspi

TIMEOUT = 15.0
# The tool's start, to its window on the bus: an ASan build on a busy machine takes far longer
# than a step of the task.
START_TIMEOUT = 90.0
INITIAL_ERROR = "THIS LAMB IS SO UNDERCOOKED A SWEDISH MAN CAN STILL MAKE LOVE TO IT"
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def wait_for(condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            value = condition()
        except Exception:  # the tree changes under us; ask again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def expect(condition, message, timeout=TIMEOUT):
    """Waits until the condition holds; records a failure when it does not."""
    if not wait_for(condition, timeout):
        fail(message)
        return False
    return True


def children(node):
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield child


def walk(node):
    yield node
    try:
        found = list(children(node))
    except Exception:  # the node went away while it was read (a dialog closing)
        return
    for child in found:
        yield from walk(child)


def matching(root, test):
    """The nodes below root that pass test; nodes that go away while they are read are left out."""
    found = []
    for node in walk(root):
        try:
            if test(node):
                found.append(node)
        except Exception:
            pass
    return found


def has_state(node, state):
    return node.getState().contains(state)


def showing(node):
    return has_state(node, pyatspi.STATE_SHOWING)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


class Window:
    def __init__(self, app):
        self.app = app

    def find(self, role, name=None):
        """The showing objects of a role (and name), in tree order."""
        return matching(self.app, lambda n: n.getRole() == role and showing(n) and (name is None or n.name == name))

    def one(self, role, name):
        found = self.find(role, name)
        return found[0] if len(found) == 1 else None

    def focused(self):
        """The focused control: a field, the dropdown or a button."""
        roles = (pyatspi.ROLE_TEXT, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_PUSH_BUTTON)
        found = matching(self.app, lambda n: n.getRole() in roles and has_state(n, pyatspi.STATE_FOCUSED)
                         and showing(n))
        return found[0] if len(found) == 1 else None

    def focus_is(self, role, name):
        node = self.focused()
        return node is not None and node.getRole() == role and node.name == name

    def field(self):
        return self.one(pyatspi.ROLE_TEXT, "UserID")

    def dropdown(self):
        return self.one(pyatspi.ROLE_COMBO_BOX, "Role")

    def dropdown_value(self):
        # The combo box holds no editable text (it is not editable): its value is its description.
        return self.dropdown().description

    def dialogs(self):
        return self.find(pyatspi.ROLE_DIALOG)

    def status_lines(self):
        """What each showing role-list status line says (its name; its description is fixed)."""
        return [n.name for n in matching(self.app, lambda n: n.description == "Role list status" and showing(n))]

    def dialog_is(self, title, message):
        found = self.dialogs()
        return len(found) == 1 and found[0].name == title and found[0].description == message

    def describe_focus(self):
        # Read for a failure's message before the check waits: a dialog going away meanwhile
        # takes its objects with it, which is no failure of the window's.
        try:
            node = self.focused()
            return "nothing" if node is None else "%s %r" % (node.getRoleName(), node.name)
        except Exception as e:
            return "unknown (the tree changed while it was read: %s)" % e


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "60"] + list(names), check=True)


def dialog_keys(*names):
    """Keys for a dialog just opened: for the double-click interval (Qt's 400 ms) after it opens,
    a dialog takes keys but does nothing with them."""
    time.sleep(0.45)
    keys(*names)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "40", text], check=True)


def command(proc, text):
    """A command to the tool on its standard input, once the tool has taken it."""
    proc.stdin.write(text.encode() + b"\n")
    proc.stdin.flush()
    if proc.stdout.readline() != b"taken\n":
        fail("the tool did not take %r" % text)


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if app.name == "Rolvane" and app.get_process_id() == pid:
            return app
    return None


def main():
    tool = sys.argv[1]
    install = tempfile.mkdtemp(prefix="rolvane-a11y-")  # holds no updater
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
               ROLVANE_TEST_INSTALL_DIR=install,
               # The shipped pause: a shorter one lets a loaded machine's stall between two typed
               # keys pass for a pause, and the prompt then rightly opens mid-word.
               ROLVANE_TEST_TYPING_PAUSE_MS="2000")
    proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        run(proc)
    finally:
        proc.stdin.close()
        try:
            status = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait()
            fail("the tool did not end when told to")
        if status != 0:
            fail("the tool ended with status %d" % status)
        os.rmdir(install)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("accessibility: all checks passed")
    return 0


def run(proc):
    app = wait_for(lambda: find_app(proc.pid), START_TIMEOUT)
    if not app:
        fail("the tool does not show on the accessibility bus")
        return
    ui = Window(app)
    # No window manager: give the window the X input focus, as a desktop would on start.
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Rolvane$",
                    "windowfocus", "--sync"], check=True, stdout=subprocess.DEVNULL)

    # What a screen reader finds at start.
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"),
           "at start the focus is not in the field named UserID but on " + ui.describe_focus(), START_TIMEOUT)
    expect(lambda: ui.field() and ui.field().description == "",
           "the field has a description while no error shows")
    expect(lambda: ui.dropdown(), "no combo box named Role")
    expect(lambda: ui.dropdown_value() == "Owner", "the dropdown's value is not the first role")
    apply_ = wait_for(lambda: ui.one(pyatspi.ROLE_PUSH_BUTTON, "Apply"))
    if not apply_:
        fail("no push button named Apply")
        return
    expect(lambda: apply_.description == "Apply changes",
           "Apply's description is %r" % apply_.description)

    # An invalid ID: Return in the field; the error becomes the field's description.
    type_text("nobody")
    keys("Return")
    expect(lambda: ui.field().description == INITIAL_ERROR,
           "the field's description is %r, not its error text" % ui.field().description)
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"), "the focus left the field")

    # The role list's state reaches a screen reader: the refresh button by its name, and a failed
    # refresh (F5, from the field, which keeps the focus) as a status line that says why, gone
    # once a list comes again. (The server's error text also becomes what an invalid ID
    # shows, as it always has.)
    refresh = wait_for(lambda: ui.one(pyatspi.ROLE_PUSH_BUTTON, "Refresh the role list"))
    expect(lambda: refresh and refresh.description == "Asks the role server for its role list again (F5)",
           "no push button named Refresh the role list with its description")
    command(proc, "break-roles")
    keys("F5")
    expect(lambda: any(d.startswith("Could not refresh the role list: ") and "being rebuilt" in d
                       for d in ui.status_lines()),
           "no role-list status line says why the refresh failed: %r" % ui.status_lines())
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"), "F5 took the focus to " + ui.describe_focus())
    command(proc, "mend-roles")
    keys("F5")
    expect(lambda: not ui.status_lines(), "the status line stayed after the list came: %r" % ui.status_lines())
    expect(lambda: ui.dropdown_value() == "Owner", "the refreshed list lost the pick")

    # The whole task by keys: type, Tab, Down, Tab, Return.
    keys("ctrl+a", "BackSpace")
    type_text("x@steam")
    expect(lambda: text_of(ui.field()) == "x@steam", "the field holds %r" % text_of(ui.field()))
    keys("Tab")
    expect(lambda: ui.focus_is(pyatspi.ROLE_COMBO_BOX, "Role"),
           "Tab did not reach the dropdown but " + ui.describe_focus())
    keys("Down")
    expect(lambda: ui.dropdown_value() == "Admin", "Down did not pick the next role")
    expect(lambda: ui.dropdown().name == "Role", "the dropdown is named after its value")
    keys("Tab")
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Apply"),
           "Tab did not reach Apply but " + ui.describe_focus())
    keys("Return")
    expect(lambda: ui.dialog_is("Success", "Roles updated"),
           "no dialog named Success described Roles updated: %r"
           % [(d.name, d.description) for d in ui.dialogs()])
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Close"),
           "the dialog's Close does not have the focus but " + ui.describe_focus())
    expect(lambda: ui.field().description == "", "the error description stayed after a valid ID")
    dialog_keys("Escape")
    expect(lambda: not ui.dialogs(), "Escape did not close the dialog")
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Apply"),
           "the focus did not come back to Apply but went to " + ui.describe_focus())

    # A failed assignment: the server's text is the dialog's description, as plain text.
    keys("shift+Tab", "shift+Tab")
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"),
           "Shift+Tab did not come back to the field but to " + ui.describe_focus())
    keys("ctrl+a")
    type_text("x@discord")
    keys("Return")
    expect(lambda: ui.dialog_is("Error", "<b>unknown</b> user"),
           "no dialog named Error described by the server's text: %r"
           % [(d.name, d.description) for d in ui.dialogs()])
    dialog_keys("Return")
    expect(lambda: not ui.dialogs(), "Return did not close the dialog")
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"),
           "the focus did not come back to the field but went to " + ui.describe_focus())

    # An update is found while the operator types: the prompt waits for the pause, and every
    # character reaches the field.
    keys("ctrl+a", "BackSpace")
    typing = subprocess.Popen(["xdotool", "type", "--delay", "120", "76561198000000000@steam"])
    time.sleep(0.6)
    command(proc, "offer-update")
    while typing.poll() is None:
        if ui.dialogs():
            fail("the update prompt opened while the operator was typing")
            break
        time.sleep(0.05)
    typing.wait()
    expect(lambda: text_of(ui.field()) == "76561198000000000@steam",
           "keystrokes were lost: the field holds %r" % text_of(ui.field()))
    expect(lambda: ui.dialog_is("Update available", "An update is available. Do you want to update?"),
           "no update prompt named by its title and described by its message: %r"
           % [(d.name, d.description) for d in ui.dialogs()])
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Later"),
           "the prompt's Later does not have the focus but " + ui.describe_focus())
    dialog_keys("Tab")
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Update Now"),
           "Tab did not reach Update Now but " + ui.describe_focus())
    keys("Return")
    expect(lambda: len(ui.dialogs()) == 1 and ui.dialogs()[0].name == "Update failed"
           and "does not exist" in ui.dialogs()[0].description,
           "no Update failed dialog with its reason: %r"
           % [(d.name, d.description) for d in ui.dialogs()])
    expect(lambda: ui.focus_is(pyatspi.ROLE_PUSH_BUTTON, "Close"),
           "Update failed's Close does not have the focus but " + ui.describe_focus())
    dialog_keys("Escape")
    expect(lambda: not ui.dialogs(), "Escape did not close Update failed")
    expect(lambda: ui.focus_is(pyatspi.ROLE_TEXT, "UserID"),
           "the focus did not come back to the field but went to " + ui.describe_focus())
    expect(lambda: text_of(ui.field()) == "76561198000000000@steam", "the field lost its text")


if __name__ == "__main__":
    sys.exit(main())
