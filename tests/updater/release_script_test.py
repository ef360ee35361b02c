#!/usr/bin/env python3
"""scripts/release on Linux, with a throwaway minisign key made here: what it refuses (and that it
then publishes nothing), and what it publishes from an install folder (--folder) and from a build
tree (--build-tree: a stand-in windows-qt tree, tests/updater/release_tree, whose installer cpack
makes with the real makensis). The installer itself runs under wine in scripts/windows-gui-test.

    release_script_test.py SOURCE_DIR WORK_DIR
"""
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

SOURCE, WORK = (os.path.abspath(p) for p in sys.argv[1:3])
del sys.argv[1:]
RELEASE = os.path.join(SOURCE, "scripts", "release")
BASE = "https://updates.example/rolvane"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def folder_entries(folder):
    found = set()
    for top, dirs, files in os.walk(folder):
        rel = os.path.relpath(top, folder)
        prefix = "" if rel == "." else rel + "/"
        found.update(prefix + d + "/" for d in dirs)
        found.update(prefix + f for f in files)
    return found


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.key, cls.pub = os.path.join(WORK, "release.key"), os.path.join(WORK, "release.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", cls.pub, "-s", cls.key], check=True,
                       stdout=subprocess.DEVNULL)
        cls.tree = os.path.join(WORK, "tree")
        cls.configure_tree(9)

    @classmethod
    def configure_tree(cls, build):
        subprocess.run(["cmake", "-S", os.path.join(SOURCE, "tests", "updater", "release_tree"),
                        "-B", cls.tree, "-DROLVANE_SOURCE_DIR=" + SOURCE,
                        "-DROLVANE_APP_BUILD_NUMBER=%d" % build], check=True, stdout=subprocess.DEVNULL)

    def setUp(self):
        self.folder = os.path.join(WORK, "folder")
        self.out = os.path.join(WORK, "out")
        for d in (self.folder, self.out):
            shutil.rmtree(d, ignore_errors=True)
        write(os.path.join(self.folder, "rolvane.exe"), "tool\n")
        write(os.path.join(self.folder, "updater", "updater.exe"), "updater\n")
        write(os.path.join(self.folder, "qml", "QtQuick", "qmldir"), "module QtQuick\n")

    def release(self, *args, **options):
        given = {"--build": "10", "--base-url": BASE, "--key": self.key, "--out": self.out}
        given.update(options)
        argv = [RELEASE]
        for name, value in given.items():
            if value is not None:
                argv += [name, value]
        argv += args
        return subprocess.run(argv, capture_output=True, text=True, timeout=300)

    def test_refusals(self):
        other_tree = os.path.join(WORK, "not-windows")
        write(os.path.join(other_tree, "CMakeCache.txt"), "CMAKE_BUILD_TYPE:STRING=Debug\n")
        bad_name = os.path.join(WORK, "bad-name")
        write(os.path.join(bad_name, "rolvane.exe"), "tool\n")
        write(os.path.join(bad_name, "qml", "a:b"), "a stream's name\n")
        # arguments, the expected message
        cases = [
            ([], {}, "--folder must be the install folder"),
            (["--folder", self.folder, "--build-tree", self.tree], {}, "give --folder or --build-tree, not both"),
            (["--build-tree", os.path.join(WORK, "nowhere")], {}, "--build-tree must be a configured build tree"),
            (["--build-tree", other_tree], {}, "is not a build tree of the windows-qt preset"),
            (["--build-tree", self.tree], {}, "is configured for build 9, not 10"),
            (["--build-tree", self.tree, "--platform", "linux-x86_64"], {"--build": "9"},
             "--build-tree makes the win64 release, not linux-x86_64"),
            (["--folder", self.folder], {"--build": "0"}, "--build must be a positive whole number"),
            (["--folder", self.folder], {"--build": "ten"}, "--build must be a positive whole number"),
            (["--folder", self.folder], {}, "--platform is missing"),
            (["--folder", self.folder, "--platform", "win64"], {"--base-url": "http://updates.example"},
             "--base-url must be an https URL"),
            (["--folder", self.folder, "--platform", "win64"], {"--key": os.path.join(WORK, "none.key")},
             "--key must name the minisign signing key file"),
            (["--folder", self.folder, "--platform", "win64", "--expires-days", "0"], {},
             "--expires-days must be a positive whole number"),
            (["--folder", self.folder, "--platform", "win64", "--bogus"], {}, "unknown argument --bogus"),
            (["--folder", self.folder, "--platform", "win64", "--notes"], {"--out": None},
             "--notes needs a value"),
            (["--folder", bad_name, "--platform", "win64"], {}, "cannot be listed for the uninstaller"),
        ]
        for args, options, message in cases:
            with self.subTest(message):
                done = self.release(*args, **options)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "latest.json")))

    def test_a_folder_of_another_build_is_refused(self):
        write(os.path.join(self.folder, "build.txt"), "9\n")
        done = self.release("--folder", self.folder, "--platform", "win64")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("build.txt says build 9, not 10", done.stderr)
        self.assertEqual(read(os.path.join(self.folder, "build.txt")), "9\n")
        self.assertFalse(os.path.exists(os.path.join(self.out, "latest.json")))

    def check_published(self, folder, build, names):
        """The archive holds the folder with its build.txt and its list of files; latest.json
        describes the archive; SHA256SUMS names every published file; both verify with the key."""
        archive = os.path.join(self.out, "rolvane-%d-win64.tar.gz" % build)
        for name in ["latest.json", "latest.json.minisig", "SHA256SUMS", "SHA256SUMS.minisig"] + names:
            self.assertTrue(os.path.isfile(os.path.join(self.out, name)), name)
        for signed in ["latest.json", "SHA256SUMS"]:
            verified = subprocess.run(["minisign", "-V", "-p", self.pub, "-m", os.path.join(self.out, signed)],
                                      capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, signed + ": " + verified.stderr)
            self.assertIn("Rolvane build %d, expires " % build, verified.stdout)

        manifest = json.loads(read(os.path.join(self.out, "latest.json")))
        self.assertEqual(manifest["build"], build)
        self.assertEqual(manifest["url"], BASE + "/rolvane-%d-win64.tar.gz" % build)
        self.assertEqual(manifest["size"], os.path.getsize(archive))
        self.assertEqual(manifest["sha256"], sha256(archive))
        self.assertEqual(manifest["notes"], "Build %d." % build)
        expires = datetime.datetime.strptime(manifest["expires"], "%Y-%m-%dT%H:%M:%SZ")
        days = (expires - datetime.datetime.utcnow()).total_seconds() / 86400
        self.assertTrue(6.9 < days <= 7, manifest["expires"])
        self.assertNotIn("setup", json.dumps(manifest), "the manifest names the installer")

        sums = dict(reversed(line.split("  ", 1)) for line in read(os.path.join(self.out, "SHA256SUMS")).splitlines())
        self.assertEqual(set(sums), set(names))
        for name, digest in sums.items():
            self.assertEqual(digest, sha256(os.path.join(self.out, name)), name)

        self.assertEqual(read(os.path.join(folder, "build.txt")), "%d\n" % build)
        listed = set(read(os.path.join(folder, "release-files.txt")).splitlines())
        self.assertEqual(listed, folder_entries(folder))
        with tarfile.open(archive) as tar:
            members = {m.name[2:] + ("/" if m.isdir() else "") for m in tar.getmembers() if m.name != "."}
            self.assertEqual(members, listed)
            self.assertEqual(tar.extractfile("./release-files.txt").read().decode().splitlines(),
                             sorted(listed))

    def test_a_folder_is_published(self):
        done = self.release("--folder", self.folder, "--platform", "win64", "--notes", "Build 10.",
                            "--expires-days", "7")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check_published(self.folder, 10, ["rolvane-10-win64.tar.gz"])

    def test_a_build_tree_is_published_with_its_installer(self):
        self.configure_tree(11)
        try:
            done = self.release("--build-tree", self.tree, "--notes", "Build 11.", "--expires-days", "7",
                                **{"--build": "11"})
        finally:
            self.configure_tree(9)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.check_published(os.path.join(self.tree, "deploy"), 11,
                             ["rolvane-11-win64.tar.gz", "rolvane-11-win64-setup.exe"])
        with open(os.path.join(self.out, "rolvane-11-win64-setup.exe"), "rb") as f:
            self.assertEqual(f.read(2), b"MZ", "the installer is no Windows program")
        self.assertEqual([n for n in os.listdir(self.out) if n.startswith(".")], [],
                         "cpack's work folder was left in the output")


if __name__ == "__main__":
    unittest.main(verbosity=2)
