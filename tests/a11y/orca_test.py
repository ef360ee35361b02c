#!/usr/bin/python3
# The whole task as a blind operator hears it: Debian's Orca reads the real tool's window while
# real keys (xdotool) do the task, and each step is checked against what Orca says. Orca's speech
# goes through speech-dispatcher to espeak-ng and on to ALSA's null device; what it says is read
# from Orca's debug log (each "SPEECH OUTPUT: '…'" line).
#
#   dbus-run-session -- xvfb-run -a /usr/bin/python3 orca_test.py path/to/rolvane_a11y_tool [transcript]
#
# Everything Orca, speech-dispatcher and ALSA keep (settings, sockets, caches) lives in a private
# HOME and XDG folders made for the run, so nothing carries over from one run to the next. A
# window manager (openbox) runs too: Alt+F4 is its key, and it gives the window the focus.
# With a second argument, the spoken transcript of the run is written there.

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# How long a step waits for what it should hear.
TIMEOUT = float(os.environ.get("ROLVANE_ORCA_STEP_TIMEOUT", "20"))
# The tool's start and Orca's: an ASan build on a busy machine takes far longer than a step.
START_TIMEOUT = 90.0

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


class Speech:
    """What Orca has said so far, read from its debug log as it grows."""

    # The voice Orca chose follows the text on the line.
    LINE = re.compile(r"SPEECH OUTPUT: '(.*)'\s*(?:voice=\w+)?\s*(?:\{.*\})?$")

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.said = []

    def read(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as log:
                log.seek(self.offset)
                chunk = log.read()
                self.offset = log.tell()
        except FileNotFoundError:
            return
        lines = (self.partial + chunk).split("\n")
        self.partial = lines.pop()
        for line in lines:
            match = self.LINE.search(line)
            if match:
                self.said.append(match.group(1).strip())

    def mark(self):
        self.read()
        return len(self.said)

    def since(self, mark):
        self.read()
        return self.said[mark:]


class Session:
    """The desktop a blind operator sits at: the accessibility bus, a window manager, speech, Orca."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="rolvane-orca-")
        self.processes = []
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.env.pop("SPEECHD_ADDRESS", None)
        # Sound goes nowhere: espeak-ng still renders it, ALSA's null device takes it.
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        self.speechd_config = os.path.join(self.root, "speechd")
        shutil.copytree("/etc/speech-dispatcher", self.speechd_config)
        with open(os.path.join(self.speechd_config, "speechd.conf"), "a") as f:
            f.write('\nAudioOutputMethod "alsa"\nDefaultModule espeak-ng\nDisableAutoSpawn\n')
        self.log = os.path.join(self.root, "orca-debug.log")
        self.speech = Speech(self.log)

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def open(self):
        # The accessibility bus, now rather than when the first client asks for it.
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        # Alt+F4 and the new window's focus are the window manager's: it must be managing first. Now
        # and then openbox cannot open the display it was just given and exits at once ("Failed to
        # open the display"); it is started again, and what it said is kept with the other logs.
        openbox_log = os.path.join(self.root, "openbox.log")
        openbox = [None]

        def managing():
            if openbox[0] is None or openbox[0].poll() is not None:
                with open(openbox_log, "a") as log:
                    openbox[0] = self.start(["openbox", "--sm-disable"], stdout=log, stderr=subprocess.STDOUT)
            try:
                said = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True,
                                      text=True, timeout=10).stdout
            except subprocess.TimeoutExpired:
                return False
            return "window id" in said

        if not wait_for(managing, START_TIMEOUT):
            with open(openbox_log) as log:
                fail("openbox did not start managing the screen: " + log.read()[-2000:])
            return False
        socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "speech-dispatcher", "speechd.sock")
        self.start(["speech-dispatcher", "--run-single", "--timeout", "0", "--config-dir", self.speechd_config,
                    "--communication-method", "unix_socket", "--socket-path", socket, "--log-dir", self.root],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(socket), START_TIMEOUT):
            fail("speech-dispatcher did not open its socket")
            return False
        self.env["SPEECHD_ADDRESS"] = "unix_socket:" + socket
        self.start(["/usr/bin/python3", os.path.join(HERE, "orca_launch.py"), "--debug-file=" + self.log],
                   stdout=open(os.path.join(self.root, "orca.out"), "w"), stderr=subprocess.STDOUT)
        if not wait_for(lambda: "Screen reader on." in self.speech.since(0), START_TIMEOUT):
            fail("Orca did not start: it never said 'Screen reader on.'")
            return False
        return True

    def close(self):
        # Last started, first stopped; speech-dispatcher too, or the next Orca waits for it.
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if failures:
            print("Orca's log and speech-dispatcher's stay in " + self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "150"] + list(names), check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "60", text], check=True)


class Tool:
    """The tool under test, with its scripted role server (see a11y_tool_main.cpp)."""

    def __init__(self, session, path, extra_env):
        self.install = tempfile.mkdtemp(prefix="rolvane-orca-install-")  # holds no updater
        env = dict(session.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   ROLVANE_TEST_INSTALL_DIR=self.install, **extra_env)
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline() != b"taken\n":
            fail("the tool did not take %r" % text)

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
            fail("the tool did not end when told to")
        if status != 0:
            fail("the tool ended with status %d" % status)
        shutil.rmtree(self.install, ignore_errors=True)


def heard(utterances, expected):
    """Whether each expected pattern (a regular expression) matches an utterance of its own, in
    this order; other utterances may come between them."""
    i = 0
    for pattern in expected:
        while i < len(utterances) and not re.search(pattern, utterances[i]):
            i += 1
        if i == len(utterances):
            return False
        i += 1
    return True


class Steps:
    def __init__(self, session):
        self.session = session
        self.transcript = []

    def step(self, what, action, expected, unexpected=(), settle=1.0, timeout=None, in_order=True):
        """Does action, then waits until Orca has said each expected pattern (in order, unless told
        otherwise), and settle seconds more; fails if it said any unexpected pattern meanwhile."""
        def done(said):
            if in_order:
                return heard(said, expected)
            return all(heard(said, [pattern]) for pattern in expected)
        mark = self.session.speech.mark()
        action()
        wait_for(lambda: done(self.session.speech.since(mark)), timeout or TIMEOUT)
        time.sleep(settle)
        said = self.session.speech.since(mark)
        self.transcript.append((what, said))
        if not done(said):
            fail("%s: Orca did not say %r; it said %r" % (what, expected, said))
        for pattern in unexpected:
            for utterance in said:
                if re.search(pattern, utterance):
                    fail("%s: Orca said %r" % (what, utterance))

    def write(self, path):
        with open(path, "w", encoding="utf-8") as f:
            for what, said in self.transcript:
                f.write("%s\n" % what)
                for utterance in said:
                    f.write("    \"%s\"\n" % utterance)


def run(steps, tool):
    """The task as a table: what is done, and what Orca says then (in this order)."""
    nothing = lambda: None
    shown = lambda *what: lambda: [tool.command(w) for w in what]
    step = steps.step
    # The pointer stays off the window: hovering an open list's item would move its highlight.
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
    # The window manager gives a new window the focus; should it not have (it may still be starting
    # on a loaded machine), the window is activated as a desktop would on start.
    found = subprocess.run(["timeout", str(int(START_TIMEOUT)), "xdotool", "search", "--sync", "--onlyvisible",
                            "--name", "^Rolvane$"], capture_output=True, text=True)
    window = found.stdout.split()[0] if found.stdout.split() else None
    if window is None:
        fail("the tool's window did not show")
        return
    active = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True).stdout.strip()
    if active != window:
        if subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True).returncode != 0:
            subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
    # The window and the failed list's line come at the same time: either is said first.
    step("The window opens while the role list fails", nothing,
         [r"^Rolvane frame", r"^UserID text", r"^notification the role list is being rebuilt\.$"],
         timeout=START_TIMEOUT, settle=2, in_order=False)
    step("Its countdown runs", nothing, [], unexpected=[r"trying again", r"rebuilt"], settle=3)
    step("The list arrives (F5)", lambda: (tool.command("mend-roles"), keys("F5")),
         [r"^notification Role list received\.$"])
    step("A refresh fails (F5)", lambda: (tool.command("break-roles"), keys("F5")),
         [r"^notification Could not refresh the role list: the role list is being rebuilt\.$"])
    step("The refresh comes (F5)", lambda: (tool.command("mend-roles"), keys("F5")),
         [r"^notification Role list received\.$"])
    step("An invalid ID, Return", lambda: (type_text("nobody"), keys("Return")),
         [r"^notification Invalid UserID: the role list is being rebuilt\.$"])
    step("Tab to the dropdown", lambda: keys("ctrl+a", "BackSpace", "Tab"),
         [r"^Role combo box\.$", r"^Owner\.$"], unexpected=[r"editable"])
    step("Down in the closed dropdown", lambda: keys("Down"), [r"^notification Admin\.$"])
    step("Down again", lambda: keys("Down"), [r"^notification Mod\.$"])
    step("Space opens the list", lambda: keys("space"), [r"^notification Mod\.$"])
    step("Up in the open list", lambda: keys("Up"), [r"^notification Admin\.$"])
    step("Return picks it", lambda: keys("Return"), [r"^notification Admin\.$"])
    step("Alt+Down opens the list", lambda: keys("alt+Down"), [r"^notification Admin\.$"])
    step("Down in the open list", lambda: keys("Down"), [r"^notification Mod\.$"])
    step("Escape leaves the role as it was", lambda: keys("Escape"), [], unexpected=[r"Mod"])
    step("Tab to Apply", lambda: keys("Tab"), [r"^Apply push button", r"Apply changes"])
    step("Shift+Tab twice, back to the field", lambda: keys("shift+Tab", "shift+Tab"),
         [r"^UserID text\.$"])
    step("A slow assignment from Apply", lambda: (type_text("x@northwood"), keys("Tab", "Tab", "Return")),
         [r"^Apply push button", r"^notification Waiting for the role server's answer to the assignment\.$"])
    step("Back on the dropdown while it waits", lambda: keys("shift+Tab"), [r"^Role combo box\.$", r"^Admin\.$"])
    step("Down changes nothing while it waits", lambda: keys("Down"), [], unexpected=[r"Mod", r"Owner"])
    step("Alt+F4 while it waits", lambda: keys("alt+F4"),
         [r"^Close Rolvane\? dialog An assignment is still waiting for the role server's answer\. "
          r"Close anyway\?$", r"^Cancel push button\.$"])
    step("Return keeps the window", lambda: keys("Return"), [r"^Role combo box\.$"])
    # The dialog takes the focus as the outcome's line shows: either is said first. (Orca ends a
    # sentence with a full stop unless it ends in a closing bracket.)
    step("The answer arrives", nothing,
         [r"^Success dialog Roles updated$", r"^Close push button\.$", r"^notification Stored: x@northwood → Admin\.$"],
         timeout=30, in_order=False)
    step("Escape closes it", lambda: keys("Escape"), [r"^Role combo box\.$"])
    step("A refused assignment", lambda: (keys("shift+Tab", "ctrl+a"), type_text("x@discord"), keys("Return")),
         [r"^UserID text", r"^notification x@northwood\.$", r"^Error dialog <b>unknown</b> user$",
          r"^Close push button\.$",
          r"^notification Not stored: x@discord → Admin \(<b>unknown</b> user\)$"], in_order=False)
    step("Return closes it", lambda: keys("Return"), [r"^UserID text\.$", r"^notification x@discord\.$"])
    step("An update is offered", shown("offer-update"),
         [r"^Update available dialog An update is available\. Do you want to update\?$",
          r"^Later push button\.$"], timeout=TIMEOUT + 5)
    step("Tab to Update Now", lambda: keys("Tab"), [r"^Update Now push button\.$"])
    step("Return: the update fails", lambda: keys("Return"),
         [r"^Update failed dialog .*does not exist", r"^Close push button\.$"])
    step("Escape, back to the field", lambda: keys("Escape"), [r"^UserID text\.$", r"^notification x@discord\.$"])
    # The chosen role leaves the list: nothing is chosen in its place, and Apply sends nothing.
    step("Tab to the dropdown", lambda: keys("Tab"), [r"^Role combo box\.$", r"^Admin\.$"])
    step("Down to Mod", lambda: keys("Down"), [r"^notification Mod\.$"])
    step("Mod leaves the list (F5)", lambda: (tool.command("drop-mod"), keys("F5")),
         [r"^notification The role Mod is no longer offered by the role server: pick a role\.$"])
    step("Apply without a role", lambda: keys("Tab", "Return"),
         [r"^Apply push button", r"^Error dialog No role is chosen, so nothing was sent: pick a role\.$",
          r"^Close push button\.$", r"^notification No role is chosen, so nothing was sent: pick a role\.$"],
         unexpected=[r"Waiting"], in_order=False)
    step("Escape, back to Apply", lambda: keys("Escape"), [r"^Apply push button"])
    step("Back on the dropdown", lambda: keys("shift+Tab"), [r"^Role combo box\.$", r"^Pick a role\.$"])


def main():
    if not shutil.which("orca") or not shutil.which("speech-dispatcher"):
        print("Orca or speech-dispatcher is not installed: skipped (scripts/bootstrap installs them)")
        return 77
    tool_path = sys.argv[1]
    transcript = sys.argv[2] if len(sys.argv) > 2 else None
    session = Session()
    tool = None
    try:
        if session.open():
            tool = Tool(session, tool_path, {"ROLVANE_TEST_TYPING_PAUSE_MS": "2000", "ROLVANE_TEST_ROLES_BROKEN": "1",
                                              # long enough for the close question's steps
                                              "ROLVANE_TEST_SLOW_MS": "20000"})
            steps = Steps(session)
            try:
                run(steps, tool)
            finally:
                if transcript:
                    steps.write(transcript)
                for what, said in steps.transcript:
                    print(what)
                    for utterance in said:
                        print("    %r" % utterance)
    finally:
        if tool:
            tool.close()
        session.close()
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("Orca: all steps heard as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
