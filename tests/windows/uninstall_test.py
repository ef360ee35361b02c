#!/usr/bin/env python3
"""The uninstaller under wine, from a small package made with the tool's own NSIS wiring
(tests/windows/uninstall_package, packaging/windows-uninstall.cmake): installed build 9, then what
the updater does (build 10 swapped in, with files and folders build 9 never had), then the
uninstaller. It removes every release file and folder, keeps what the user put into the folder,
and acts on no entry of the folder's list that would reach outside it.

    uninstall_test.py SOURCE_DIR WORK_DIR [CASE...]

WINEPREFIX names a prefix whose wineserver runs (scripts/windows-test starts one); without CASE,
every case of the table runs.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

from folder_listing import listing

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3])
ONLY = sys.argv[3:]
del sys.argv[1:]
PREFIX = os.environ["WINEPREFIX"]
# No display and no Mono or Gecko prompts: the installer and the uninstaller run silently.
ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ENV.update(WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
LIST = "release-files.txt"
# A folder with a space, as under Program Files; beside it what no uninstall may touch.
ROOT = os.path.join(PREFIX, "drive_c", "rolvane uninstall test")
TARGET = r"C:\rolvane uninstall test\Rolvane Test"
FOLDER = os.path.join(ROOT, "Rolvane Test")
OUTSIDE = os.path.join(ROOT, "outside.txt")
ELSEWHERE = os.path.join(ROOT, "elsewhere")

BUILD_9 = {
    "rolvane.exe": "tool 9",
    "build.txt": "9\n",
    "qt.conf": "[Paths]\n",
    "plugins/platforms/qwindows.dll": "platform 9",
    "qml/QtQuick/qmldir": "module QtQuick\n",
    "updater/updater.exe": "updater 9",
}
# Build 10 drops a plugin folder of build 9 and brings folders of its own, one of them empty.
BUILD_10 = {
    "rolvane.exe": "tool 10",
    "build.txt": "10\n",
    "qt.conf": "[Paths]\n",
    "plugins/tls/qschannelbackend.dll": "tls 10",
    "qml/QtQuick/qmldir": "module QtQuick\n",
    "qml/QtQuick/Controls/Material/impl/Ripple.qml": "Item {}\n",
    "updater/updater.exe": "updater 10",
    "translations/": None,
}
# Put there by the user: they stay, with the folders that hold them.
USER_FILES = {
    "notes.txt": "mine",
    "qml/QtQuick/mine.qml": "mine",
    "My Files/a.txt": "mine",
    "empty mine/": None,
}
# Lines no uninstall may act on: each names the user's notes.txt or a file outside the folder,
# as it would be reached without the check that refuses it.
HOSTILE_LINES = [
    "../outside.txt",
    "..\\outside.txt",
    "qml/../../outside.txt",
    "qml/../notes.txt",
    "/notes.txt",
    "\\notes.txt",
    "*.txt",
    "notes.tx?",
    "C:notes.txt",
    "notes.txt::$DATA",
    "C:/rolvane uninstall test/outside.txt",
    # Longer than one read of the uninstaller (NSIS_MAX_STRLEN 1024, less the terminator): read
    # apart, its second piece would be "notes.txt".
    "x" * 1023 + "notes.txt",
]


def write_tree(folder, tree):
    for rel, text in tree.items():
        path = os.path.join(folder, *rel.rstrip("/").split("/"))
        if text is None:
            os.makedirs(path, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)


def release_folder(tree, name):
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    write_tree(folder, tree)
    subprocess.run([os.path.join(SOURCE, "scripts", "list-release-files"), folder], check=True)
    return folder


def wait_for(condition, timeout=90):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_batch(name, line):
    """A line through cmd.exe, as a Windows administrator types it (NSIS reads /D= unquoted)."""
    batch = os.path.join(WORK, name)
    with open(batch, "w", newline="\r\n") as f:
        f.write("@" + line + "\n")
    subprocess.run(["wine", "cmd.exe", "/c", windows_path(batch)], stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120, env=ENV)


def swap_in(release):
    """What the updater does: the new build beside the install, the installer's Uninstall.exe
    carried over, the two folders exchanged, the old one removed once the new build runs."""
    fresh, old = FOLDER + ".new", FOLDER + ".old"
    shutil.copytree(release, fresh, symlinks=True)
    shutil.copy2(os.path.join(FOLDER, "Uninstall.exe"), fresh)
    os.rename(FOLDER, old)
    os.rename(fresh, FOLDER)
    shutil.rmtree(old)


def build_10():
    swap_in(release_folder(BUILD_10, "build-10"))


def build_10_and_user_files():
    build_10()
    write_tree(FOLDER, USER_FILES)


def hostile_list():
    build_10()
    write_tree(FOLDER, {"notes.txt": "mine"})
    with open(os.path.join(FOLDER, LIST), "a", newline="\n") as f:
        f.writelines(line + "\n" for line in HOSTILE_LINES)


def linked_folder():
    """A folder that only build 10 has replaced by a link to a folder outside that holds the same
    names. (The installer's own list, build 9's, is CPack's and reaches through a link as before.)"""
    build_10()
    write_tree(ELSEWHERE, OUTSIDE_TREE)
    shutil.rmtree(os.path.join(FOLDER, "qml", "QtQuick", "Controls"))
    os.symlink(ELSEWHERE, os.path.join(FOLDER, "qml", "QtQuick", "Controls"))


OUTSIDE_TREE = {"Material/": None, "Material/impl/": None, "Material/impl/Ripple.qml": "kept"}


# name, what happens to the installed build 9 before the uninstall, what the folder holds after it
# (None: the folder is gone).
CASES = [
    ("as installed", lambda: None, None),
    ("updated to build 10", build_10, None),
    ("updated, with the user's files", build_10_and_user_files,
     {"notes.txt", "qml/", "qml/QtQuick/", "qml/QtQuick/mine.qml", "My Files/", "My Files/a.txt",
      "empty mine/"}),
    ("a hostile list", hostile_list, {"notes.txt"}),
    ("a release folder that is a link", linked_folder, {"qml/", "qml/QtQuick/", "qml/QtQuick/Controls/"}),
]


class Uninstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(WORK, exist_ok=True)
        folder = release_folder(BUILD_9, "build-9")
        package = os.path.join(WORK, "package")
        shutil.rmtree(package, ignore_errors=True)
        subprocess.run(["cmake", "-S", os.path.join(SOURCE, "tests", "windows", "uninstall_package"),
                        "-B", package, "-DROLVANE_TEST_FOLDER=" + folder, "-DROLVANE_SOURCE_DIR=" + SOURCE],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cpack", "-B", os.path.join(package, "out")], cwd=package, check=True,
                       stdout=subprocess.DEVNULL)
        cls.installer = os.path.join(package, "out", "rolvane-uninstall-test.exe")

    def fresh_root(self):
        shutil.rmtree(ROOT, ignore_errors=True)
        os.makedirs(ROOT)
        with open(OUTSIDE, "w") as f:
            f.write("kept")

    def install(self):
        run_batch("install.bat", '"%s" /S /D=%s' % (windows_path(self.installer), TARGET))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(FOLDER, "Uninstall.exe"))),
                        "the installer left no Uninstall.exe")
        installed = listing(FOLDER) - {"Uninstall.exe"}
        self.assertEqual(installed, listing(os.path.join(WORK, "build-9")))

    def test_cases(self):
        for name, change, left in CASES:
            if ONLY and name not in ONLY:
                continue
            with self.subTest(name):
                self.fresh_root()
                self.install()
                change()
                # Not in place: the uninstaller runs from a copy of itself, so that it removes its
                # own file and the folder; it is done when its own file is gone.
                run_batch("uninstall.bat", '"%s\\Uninstall.exe" /S' % TARGET)
                done = wait_for(lambda: not os.path.exists(os.path.join(FOLDER, "Uninstall.exe"))
                                and listing(FOLDER) == left)
                self.assertTrue(done, "after the uninstall the folder holds %r, not %r"
                                % (sorted(listing(FOLDER) or []), sorted(left or [])))
                self.assertTrue(os.path.exists(OUTSIDE), "the uninstall removed a file outside the folder")
                if os.path.exists(ELSEWHERE):
                    self.assertEqual(listing(ELSEWHERE), set(OUTSIDE_TREE),
                                     "the uninstall removed files through a link out of the folder")


if __name__ == "__main__":
    unittest.main(verbosity=2)
