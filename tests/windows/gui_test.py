#!/usr/bin/python3
# The Windows tool's window under wine: the deployed rolvane.exe against the Linux reference role
# server on loopback, driven by real keys (xdotool, through the X server); then the NSIS installer,
# installed silently into a folder whose path holds a space, and the installed tool started; then
# the self-update of an installed build to the next one, published with scripts/release on a local
# HTTPS server with the test CA: the prompt, "Update Now", the real updater\updater.exe downloading,
# verifying and swapping, and the new build's window. Run under Xvfb by scripts/windows-gui-test:
#
#   xvfb-run -a -s "-screen 0 1280x1024x24" python3 gui_test.py --deploy DIR --installer EXE \
#       --server rolvane-server --port N --https-port N --certs DIR --wineprefix DIR --shots DIR \
#       --release DIR --release-folder DIR
#
# What it checks is what the server, the release server and the updater record (the assignment
# stored, the role-list requests, the files served, the updater's log, the installed files) and what
# the window shows, read from its picture with tesseract (wine gives Qt Quick no accessibility tree
# to read); the screenshots it leaves are for a person to look at.

import argparse
import hashlib
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time

from folder_listing import listing

TIMEOUT = 60.0
failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, flush=True)


def step(message):
    print("windows-gui: " + message, flush=True)


def wait_for(condition, timeout=TIMEOUT, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "150"] + list(names), check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "80", text], check=True)


def find_window(name="^Rolvane$"):
    """The X window of the tool's main window, or None."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if found.returncode == 0 and ids else None


def screenshot(path, window="root"):
    subprocess.run(["import", "-silent", "-window", window, path], check=True)
    return path


def window_text(window, path):
    """The words the window shows now, read from a picture of it (tesseract)."""
    screenshot(path, window)
    done = subprocess.run(["tesseract", path, "-"], capture_output=True, text=True)
    return done.stdout


def expect_text(window, path, words, failure):
    """Waits until the window shows `words`, its last picture left at path; records the failure
    with what it read when it did not. True when it did."""
    seen = [""]

    def shows():
        seen[0] = window_text(window, path)
        return words in seen[0]
    if wait_for(shows, timeout=30, interval=0.5):
        return True
    fail("%s; the window reads %r" % (failure, seen[0]))
    return False


class Wine:
    def __init__(self, prefix, quick_env):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", **quick_env)
        self.prefix = prefix

    def run(self, args, **kwargs):
        return subprocess.run(["wine"] + args, env=self.env, **kwargs)

    def start(self, args, log, cwd=None, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.Popen(["wine"] + args, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT)

    def windows_path(self, unix_path):
        done = subprocess.run(["winepath", "-w", unix_path], env=self.env, capture_output=True,
                              text=True, check=True)
        return done.stdout.strip()

    def unix_path(self, windows_path):
        done = subprocess.run(["winepath", "-u", windows_path], env=self.env,
                              capture_output=True, text=True, check=True)
        return done.stdout.strip()

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)


class RoleServer:
    def __init__(self, binary, port, folder):
        self.binary = binary
        self.db = os.path.join(folder, "roles.db")
        # A store of this run's own: an assignment left by an earlier run must not pass for one.
        for stale in (self.db, self.db + "-wal", self.db + "-shm"):
            if os.path.exists(stale):
                os.remove(stale)
        self.log_path = os.path.join(folder, "server.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:%d" % port, "--db", self.db],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: "listening on" in self.text(), timeout=15):
            raise RuntimeError("the role server did not start: " + self.text())

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def role_list_requests(self):
        return sum(1 for line in self.text().splitlines()
                   if "netcode=1 " in line and "outcome=ok" in line)

    def assignments(self):
        done = subprocess.run([self.binary, "assignments", "--db", self.db],
                              capture_output=True, text=True)
        return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)
        self.log.close()


class ReleaseServer:
    """HTTPS on 127.0.0.1 with the test CA's server certificate, serving a release as published:
    latest.json, its signature and the archive, from a folder."""

    def __init__(self, port, certs, folder):
        served = self.served = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def end_headers(self):
                if self.path.endswith(".json"):
                    self.send_header("Cache-Control", "no-store")
                super().end_headers()

            def copyfile(self, source, outputfile):
                super().copyfile(source, outputfile)
                served.append(self.path)

            def log_message(self, fmt, *args):
                step("https: " + fmt % args)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(certs, "server.pem"), os.path.join(certs, "server.key"))
        # Addressed as localhost, which may resolve to ::1 first: WinHTTP under wine tries only the
        # first address, so both loopbacks answer where the machine has both.
        self.servers = []
        for family, host in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]:
            server_class = type("Server", (http.server.ThreadingHTTPServer,), {"address_family": family})
            try:
                httpd = server_class((host, port), Handler)
            except OSError:
                if family == socket.AF_INET:
                    raise
                continue
            httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            self.servers.append(httpd)

    def stop(self):
        for httpd in self.servers:
            httpd.shutdown()
            httpd.server_close()


def prepare_prefix(wine, add_root_ca, ca):
    if not os.path.exists(os.path.join(wine.prefix, "system.reg")):
        step("making the wine prefix " + wine.prefix)
        wine.run(["wineboot", "--init"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, check=True)
    # wine has no Arial or Segoe UI; Windows has them. Fonts of Debian's go into the prefix for the
    # test only, so that text is drawn as a Windows machine would draw it.
    fonts = os.path.join(wine.prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    for source in ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF"]:
        if os.path.isdir(source):
            for name in os.listdir(source):
                if name.endswith(".ttf") and not os.path.exists(os.path.join(fonts, name)):
                    shutil.copy(os.path.join(source, name), fonts)
    # The tool trusts the test CA it was built with (ROLVANE_EXTRA_CA_FILE), but Qt's schannel
    # backend hands such CAs to Windows as a PKCS#12 without a key, for which wine's
    # PFXImportCertStore returns no store ("The issuer certificate could not be found"): the CA
    # goes into the prefix's root store, as a company CA is deployed on Windows.
    wine.run([add_root_ca, wine.windows_path(ca)], stdin=subprocess.DEVNULL, check=True)
    # wine hands a program none of the Unix environment's QT_ variables; the user's Windows
    # environment in the registry does reach it. Qt's messages then go to the tool's log.
    wine.run(["reg", "add", r"HKCU\Environment", "/v", "QT_FORCE_STDERR_LOGGING", "/t", "REG_SZ", "/d", "1",
              "/f"], stdin=subprocess.DEVNULL, capture_output=True, check=True)


def start_tool(wine, exe, log_path, extra_env=None):
    log = open(log_path, "w")
    proc = wine.start([exe], log, cwd=os.path.dirname(exe) if os.path.isabs(exe) else None,
                      extra_env=extra_env)
    window = wait_for(find_window, timeout=TIMEOUT, interval=0.5)
    return proc, window, log


def open_loaded(wine, exe, log_path, server, who):
    """Starts the tool and waits for its window and a role-list request of its own, then gives the
    window the focus. The window is None, the failure recorded, when either did not come."""
    before = server.role_list_requests()
    proc, window, log = start_tool(wine, exe, log_path)
    if not window:
        fail("%s opened no window named Rolvane: %s" % (who, tool_log(log_path)[-2000:]))
        return proc, None, log
    if not wait_for(lambda: server.role_list_requests() > before):
        fail("%s asked the server for no role list" % who)
        return proc, None, log
    focus(window)
    return proc, window, log


def focus(window):
    # No window manager: give the window the X input focus, as a desktop would on start.
    subprocess.run(["xdotool", "windowactivate", "--sync", window], stderr=subprocess.DEVNULL)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)


def expect_exit(proc, when):
    """The tool's process must end by itself, with status 0."""
    try:
        code = proc.wait(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        fail("the tool's process did not end " + when)
        return
    step("the tool exited %s (status %d)" % (when, code))
    if code != 0:
        fail("the tool exited with status %d %s" % (code, when))


def tool_log(path):
    with open(path, errors="replace") as f:
        return f.read()


def roles_and_apply(args, wine, server, work):
    """The operator's task: the window opens, its roles load, an ID is typed, a role picked, Apply."""
    exe = os.path.join(args.deploy, "rolvane.exe")
    proc, window, log = open_loaded(wine, exe, os.path.join(work, "tool-1.log"), server, "the tool")
    try:
        if not window:
            return
        step("window %s open" % window)
        if expect_text(window, os.path.join(args.shots, "windows-roles-loaded.png"), "Owner",
                       "the role field does not show the first role, Owner"):
            step("roles loaded; screenshot windows-roles-loaded.png")

        user = "76561198000000042@steam"
        type_text(user)
        keys("Tab", "Down", "Tab")
        keys("Return")
        stored = wait_for(lambda: [a for a in server.assignments() if a.get("user_id") == user])
        if not stored:
            fail("the assignment of %s was not stored: %r" % (user, server.assignments()))
            return
        step("stored: %s" % json.dumps(stored[0]))
        # The server's built-in roles begin Owner, Admin: Down went from the first to the second.
        if stored[0].get("role") != "Admin":
            fail("Down did not pick the second role: %r" % stored[0])
        if expect_text(window, os.path.join(args.shots, "windows-success.png"), "Success",
                       "no Success dialog after Apply"):
            step("the Success dialog opened; screenshot windows-success.png")
        keys("Escape")
        # Closed as Windows closes a program (WM_CLOSE to its window), the tool must also leave the
        # task list, or an updater it started could not replace its files.
        wine.run(["taskkill", "/IM", "rolvane.exe"], stdin=subprocess.DEVNULL, capture_output=True)
        expect_exit(proc, "when its window was closed")
    finally:
        wine.stop()
        proc.wait(timeout=30)
        log.close()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Rolvane"


def forget_lost_installation(wine):
    """An installation whose uninstaller is gone (what a failed earlier run can leave) would stop
    the installer at a message box, even silently: its entry goes."""
    listed = wine.run(["reg", "query", UNINSTALL_KEY, "/v", "UninstallString", "/reg:64"],
                      stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    for line in listed.stdout.splitlines():
        if "UninstallString" in line and "REG_SZ" in line:
            uninstaller = line.split("REG_SZ", 1)[1].strip().strip('"')
            if not os.path.exists(wine.unix_path(uninstaller)):
                step("forgetting an installation whose uninstaller is gone: " + uninstaller)
                wine.run(["reg", "delete", UNINSTALL_KEY, "/f", "/reg:64"], stdin=subprocess.DEVNULL,
                         capture_output=True)


def install_silently(args, wine, work, target):
    """The NSIS installer, silently, into the Windows folder target; its Unix path, or None."""
    forget_lost_installation(wine)
    # NSIS reads /D= raw to the end of its command line, unquoted, as a Windows admin types it.
    batch = os.path.join(work, "install.bat")
    with open(batch, "w", newline="\r\n") as f:
        f.write('@"%s" /S /D=%s\n' % (wine.windows_path(args.installer), target))
    started = time.monotonic()
    done = wine.run(["cmd.exe", "/c", wine.windows_path(batch)], stdin=subprocess.DEVNULL,
                    capture_output=True, text=True, errors="replace", timeout=300)
    folder = wine.unix_path(target)
    if not wait_for(lambda: os.path.exists(os.path.join(folder, "Uninstall.exe")), timeout=120):
        fail("the installer left no Uninstall.exe in %s (status %d): %s"
             % (folder, done.returncode, done.stdout + done.stderr))
        return None
    step("installed into %s in %.0f s" % (target, time.monotonic() - started))
    return folder


def uninstall_silently(wine, work, target, in_place=True):
    # In place (_?=), so that it is done when it returns; otherwise it runs from a copy of itself, so
    # that it removes its own file and the folder too, and is done when its own file is gone.
    batch = os.path.join(work, "uninstall.bat")
    with open(batch, "w", newline="\r\n") as f:
        f.write('@"%s\\Uninstall.exe" /S%s\n' % (target, " _?=" + target if in_place else ""))
    wine.run(["cmd.exe", "/c", wine.windows_path(batch)], stdin=subprocess.DEVNULL,
             capture_output=True, timeout=300)


def release_files(folder):
    return set(read_text(os.path.join(folder, "release-files.txt")).splitlines())


def self_update(args, wine, server, work):
    """The installed build updates itself: the prompt, Update Now, the updater, the new build."""
    new_build = args.build + 1
    target = r"C:\Program Files\Rolvane Update"
    folder = wine.unix_path(target)
    # What an earlier run left: the install, the folders of a swap, and what the updater remembers
    # (the build it accepted then would refuse the same build now).
    local = wine.unix_path(wine.run(["cmd.exe", "/c", "echo %LOCALAPPDATA%"], stdin=subprocess.DEVNULL,
                                    capture_output=True, text=True, check=True).stdout.strip())
    state = os.path.join(local, "Rolvane", "updater")
    if os.path.exists(os.path.join(folder, "Uninstall.exe")):
        uninstall_silently(wine, work, target)
    for stale in [folder, folder + ".new", folder + ".old", folder + ".undo", state]:
        shutil.rmtree(stale, ignore_errors=True)
    if not install_silently(args, wine, work, target):
        return
    exe = os.path.join(folder, "rolvane.exe")
    installed = read_text(os.path.join(folder, "build.txt")).strip()
    if installed != str(args.build):
        fail("the installer recorded build %r in build.txt, not %d" % (installed, args.build))
        return
    # The published build brings files that the installer of this one never knew.
    new_files = release_files(args.release_folder) - release_files(folder)
    if not new_files:
        fail("the published build has no file that build %d lacks" % args.build)
        return
    old_exe, new_exe = sha256(exe), sha256(os.path.join(args.release_folder, "rolvane.exe"))
    if old_exe == new_exe:
        fail("the published build's rolvane.exe is the installed one: the test could not tell them apart")
        return

    https = ReleaseServer(args.https_port, args.certs, args.release)
    log_path = os.path.join(work, "tool-update.log")
    updater_log = os.path.join(state, "updater.log")
    proc, log = None, None
    started = time.monotonic()
    try:
        before = server.role_list_requests()
        proc, window, log = open_loaded(wine, exe, log_path, server, "the installed build %d" % args.build)
        if not window:
            return
        if not wait_for(lambda: "/latest.json" in https.served):
            fail("the tool did not fetch the manifest: " + tool_log(log_path)[-2000:])
            return
        if not expect_text(window, os.path.join(args.shots, "windows-update-1-prompt.png"), "Update available",
                           "build %d showed no update prompt: %s" % (args.build, tool_log(log_path)[-2000:])):
            return
        step("build %d offers build %d; screenshot windows-update-1-prompt.png" % (args.build, new_build))
        focus(window)
        keys("Tab", "Return")  # from Later to Update Now
        expect_exit(proc, "after starting the updater")
        archive = "/rolvane-%d-win64.tar.gz" % new_build
        done_line = "Build %d is installed and running." % new_build

        def updater_ended():
            text = read_text(updater_log)
            return any(end in text for end in [done_line, "Nothing was installed", "was put back",
                                               "was not installed"])
        if not wait_for(lambda: archive in https.served or updater_ended(), timeout=120):
            fail("the updater did not download %s; its log: %s" % (archive, read_text(updater_log)[-2000:]))
            return
        screenshot(os.path.join(args.shots, "windows-update-2-updating.png"))
        if not wait_for(updater_ended, timeout=150):
            fail("the updater did not finish; its log: " + read_text(updater_log)[-2000:])
            return
        step("the updater's log: " + " | ".join(read_text(updater_log).splitlines()))
        if done_line not in read_text(updater_log):
            fail("the updater did not install build %d: %s" % (new_build, read_text(updater_log)[-2000:]))
            return
        # The new build: its build.txt, its own executable, and a window that loaded the role list.
        if read_text(os.path.join(folder, "build.txt")).strip() != str(new_build):
            fail("build.txt reads %r after the update" % read_text(os.path.join(folder, "build.txt")))
        if sha256(exe) != new_exe:
            fail("the installed rolvane.exe is not the published build's")
        for left in [folder + ".new", folder + ".old"]:
            if os.path.exists(left):
                fail("the updater left %s after the new build started" % left)
        if not os.path.exists(os.path.join(folder, "updater", "updater.exe")):
            fail("the updated install has no updater\\updater.exe")
        window = wait_for(find_window, timeout=TIMEOUT, interval=0.5)
        if not window:
            fail("build %d opened no window named Rolvane" % new_build)
            return
        if not wait_for(lambda: server.role_list_requests() > before + 1):
            fail("build %d asked the server for no role list" % new_build)
            return
        if expect_text(window, os.path.join(args.shots, "windows-update-3-updated.png"), "Owner",
                       "build %d's role field does not show the first role, Owner" % new_build):
            step("build %d's window is open with its roles, %.0f s after the prompt; screenshot "
                 "windows-update-3-updated.png" % (new_build, time.monotonic() - started))
        # Build 10 asked for the manifest too, and offers nothing: it is the newest.
        if https.served.count("/latest.json") < 2:
            fail("build %d did not check for updates" % new_build)
    finally:
        https.stop()
        wine.stop()
        if proc:
            proc.wait(timeout=30)
        if log:
            log.close()

    # Installed and updated, it still uninstalls whole: the files and folders of build 10 (whose
    # list the swap brought), not only those of the build the installer installed, while a file the
    # user put into the folder stays.
    if release_files(folder) != release_files(args.release_folder):
        fail("the updated install's release-files.txt is not build %d's" % new_build)
    user_file = "My notes.txt"
    with open(os.path.join(folder, user_file), "w") as f:
        f.write("mine\n")
    uninstall_silently(wine, work, target, in_place=False)
    if not wait_for(lambda: listing(folder) == {user_file}, timeout=120):
        left = sorted(listing(folder) or [])
        fail("the uninstaller of the updated install left %r (%d entries)%s"
             % (left[:20], len(left), "" if user_file in left else ", and removed the user's file"))
    else:
        step("the updated install uninstalls: %d release entries (%s among them) gone, the user's file "
             "stays" % (len(release_files(args.release_folder)), ", ".join(sorted(new_files))))
    shutil.rmtree(folder, ignore_errors=True)


def installer(args, wine, server, work):
    """The NSIS installer, silently, into a folder with a space; then the installed tool."""
    target = r"C:\Program Files\Rolvane Tool"
    folder = install_silently(args, wine, work, target)
    if not folder:
        return
    exe = os.path.join(folder, "rolvane.exe")
    for path in [exe, os.path.join(folder, "qt.conf"), os.path.join(folder, "updater", "updater.exe"),
                 os.path.join(folder, "plugins", "platforms", "qwindows.dll")]:
        if not os.path.exists(path):
            fail("the installation has no " + os.path.relpath(path, folder))
    menu = wine.unix_path(r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Rolvane")
    links = os.listdir(menu) if os.path.isdir(menu) else []
    if "Rolvane.lnk" not in links:
        fail("no Start-menu entry Rolvane.lnk in %s: %r" % (menu, links))
    else:
        step("Start-menu entries: %s" % ", ".join(sorted(links)))

    proc, window, log = open_loaded(wine, exe, os.path.join(work, "tool-installed.log"), server,
                                    "the installed tool")
    try:
        if not window:
            return
        step("the installed tool's window is open and loaded its roles")
        expect_text(window, os.path.join(args.shots, "windows-installed.png"), "Owner",
                    "the installed tool's role field does not show the first role, Owner")
    finally:
        wine.stop()
        proc.wait(timeout=30)
        log.close()

    uninstall_silently(wine, work, target)
    left = [p for p in [exe, os.path.join(folder, "updater"), menu] if os.path.exists(p)]
    if left:
        fail("the uninstaller left %r" % left)
    else:
        step("uninstalled: the tool, its updater and its Start-menu entries are gone")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deploy", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--https-port", type=int, required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--build", type=int, required=True, help="the tool's build number")
    parser.add_argument("--wineprefix", required=True)
    parser.add_argument("--add-root-ca", required=True, help="add_root_ca.exe")
    parser.add_argument("--shots", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--release", required=True,
                        help="the published next build: latest.json, its .minisig and the archive")
    parser.add_argument("--release-folder", required=True, help="the folder the next build was published from")
    parser.add_argument("--quick", default="opengl", choices=["opengl", "software"])
    parser.add_argument("--only", choices=["roles", "installer", "update"],
                        help="run one part only (when looking into a failure)")
    parser.add_argument("--skip", action="append", default=[], choices=["roles", "installer", "update"],
                        help="leave a part out (one renderer is enough for the update)")
    args = parser.parse_args()
    for name in ["deploy", "installer", "server", "certs", "wineprefix", "shots", "work", "add_root_ca",
                 "release", "release_folder"]:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.shots, exist_ok=True)
    os.makedirs(args.work, exist_ok=True)

    # Direct3D 11 works under wine, but its shader compiler does not take Qt Quick's HLSL: OpenGL
    # over Mesa, or Qt Quick's software renderer. The latter is asked for by its older name: wine
    # passes no QT_ variable (QT_QUICK_BACKEND) on to a program.
    quick_env = ({"QSG_RHI_BACKEND": "opengl"} if args.quick == "opengl"
                 else {"QMLSCENE_DEVICE": "software"})
    wine = Wine(args.wineprefix, quick_env)
    prepare_prefix(wine, args.add_root_ca, os.path.join(args.certs, "trusted-ca.pem"))
    server = RoleServer(args.server, args.port, args.work)
    try:
        parts = {"roles": roles_and_apply, "installer": installer, "update": self_update}
        for name, part in parts.items():
            if (args.only and name != args.only) or name in args.skip:
                continue
            count = len(failures)
            step("== " + part.__doc__)
            part(args, wine, server, args.work)
            if len(failures) == count:
                step("passed")
    finally:
        server.stop()
        wine.stop()
    if failures:
        print("windows-gui: %d failures" % len(failures))
        return 1
    print("windows-gui: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
