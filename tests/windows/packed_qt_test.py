#!/usr/bin/env python3
"""scripts/build-qt-windows --no-build against small packed caches made here: which ones it takes,
which it refuses, and that a refused or interrupted one never leaves a half cache in place.

    packed_qt_test.py <repository root>

The packed caches hold only a stamp and one marker file; the script checks nothing else of them.
The stamp it would write is read from the script itself (its recipe) and from what it is built from.
"""
import hashlib
import io
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest

ROOT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(ROOT, "scripts", "build-qt-windows")
NAME = "qt-windows-6.4.2"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def expected_stamp():
    text = read(SCRIPT)
    recipe = re.search(r"^\s*recipe=(\S+)", text, re.M).group(1)
    with open(os.path.join(ROOT, "third_party", "qtdeclarative-6.4.2.tar.xz"), "rb") as f:
        decl = hashlib.sha256(f.read()).hexdigest()
    qtbase = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "qt6-base-dev"],
                            check=True, capture_output=True, text=True).stdout
    return f"qtbase {qtbase} (Debian source); qtdeclarative {decl}; recipe {recipe}"


STAMP = expected_stamp()


def packed(stamp, marker="packed"):
    """A tar.xz laid out as the packed cache: <NAME>/rolvane-stamp and <NAME>/bin/marker."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:xz") as tar:
        for path, data in ((f"{NAME}/rolvane-stamp", stamp + "\n"), (f"{NAME}/bin/marker", marker)):
            info = tarfile.TarInfo(path)
            info.size = len(data.encode())
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data.encode()))
    return out.getvalue()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# name, archive bytes (None: no archive), SHA256SUMS text (None: none; {sha}: the archive's),
# cache before (None: none; else its stamp), leftover of an interrupted unpack,
# expected status, expected words in the output, whether the packed marker is in the cache after.
GOOD = packed(STAMP)
CASES = [
    ("accepted", GOOD, "{sha}  " + NAME + ".tar.xz\n", None, False, 0, "unpacked", True),
    ("sums_in_binary_mode", GOOD, "{sha} *" + NAME + ".tar.xz\n", None, False, 0, "unpacked", True),
    ("stale_cache_replaced", GOOD, "{sha}  " + NAME + ".tar.xz\n", "qtbase older", False, 0, "unpacked", True),
    ("interrupted_unpack_cleared", GOOD, "{sha}  " + NAME + ".tar.xz\n", None, True, 0, "unpacked", True),
    ("up_to_date_cache_kept", packed("other"), "0" * 64 + "  " + NAME + ".tar.xz\n", STAMP, False, 0,
     "up to date", False),
    ("checksum_mismatch", GOOD, sha256(b"other") + "  " + NAME + ".tar.xz\n", None, False, 1,
     "has SHA-256", False),
    ("checksum_mismatch_stale_kept", GOOD, sha256(b"other") + "  " + NAME + ".tar.xz\n", "qtbase older",
     False, 1, "has SHA-256", False),
    ("no_line_for_archive", GOOD, "{sha}  other.tar.xz\n", None, False, 1, "has no line", False),
    ("no_sums", GOOD, None, None, False, 1, "has no line", False),
    ("other_stamp", packed("qtbase 6.4.2+dfsg-9 (Debian source); qtdeclarative x; recipe 0"),
     "{sha}  " + NAME + ".tar.xz\n", None, True, 1, "this script would build", False),
    ("not_an_archive", b"\xfd7zXZ\x00 cut short", "{sha}  " + NAME + ".tar.xz\n", "qtbase older", False, 1,
     "did not unpack", False),
    ("no_archive", None, None, None, False, 0, "SKIPPED", False),
]


class PackedQt(unittest.TestCase):
    def test_cases(self):
        for name, archive, sums, cache, leftover, status, words, unpacked in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                shared = os.path.join(tmp, "shared")
                os.mkdir(shared)
                archive_path = os.path.join(shared, NAME + ".tar.xz")
                if archive is not None:
                    with open(archive_path, "wb") as f:
                        f.write(archive)
                if sums is not None:
                    with open(os.path.join(shared, "SHA256SUMS"), "w") as f:
                        f.write(sums.replace("{sha}", sha256(archive or b"")))
                # Read-only, as CI's copy of shared/ is.
                for p in os.listdir(shared):
                    os.chmod(os.path.join(shared, p), 0o444)
                os.chmod(shared, 0o555)
                try:
                    self.check(tmp, archive_path, cache, leftover, status, words, unpacked)
                finally:
                    os.chmod(shared, 0o755)

    def check(self, tmp, archive_path, cache, leftover, status, words, unpacked):
        prefix = os.path.join(tmp, "cache", NAME)
        if cache is not None:
            os.makedirs(os.path.join(prefix, "bin"))
            with open(os.path.join(prefix, "rolvane-stamp"), "w") as f:
                f.write(cache + "\n")
            with open(os.path.join(prefix, "bin", "marker"), "w") as f:
                f.write("before")
        if leftover:
            os.makedirs(os.path.join(prefix + ".unpacking", NAME, "bin"))
            with open(os.path.join(prefix + ".unpacking", NAME, "rolvane-stamp"), "w") as f:
                f.write(STAMP + "\n")
            with open(os.path.join(prefix + ".unpacking", NAME, "bin", "half"), "w") as f:
                f.write("from the interrupted run")

        env = dict(os.environ, ROLVANE_QT_WINDOWS=prefix, ROLVANE_QT_WINDOWS_ARCHIVE=archive_path,
                   ROLVANE_QT_WINDOWS_WORK=os.path.join(tmp, "work"))
        run = subprocess.run([SCRIPT, "--no-build"], env=env, capture_output=True, text=True,
                             timeout=120)
        output = run.stdout + run.stderr
        self.assertEqual(run.returncode, status, output)
        self.assertIn(words, output)

        marker = os.path.join(prefix, "bin", "marker")
        if unpacked:
            self.assertEqual(read(marker), "packed")
            self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))), ["marker"])
            self.assertEqual(read(os.path.join(prefix, "rolvane-stamp")), STAMP + "\n")
        elif cache is not None:
            # A refused archive leaves the cache as it was.
            self.assertEqual(read(marker), "before")
            self.assertEqual(read(os.path.join(prefix, "rolvane-stamp")), cache + "\n")
        else:
            self.assertFalse(os.path.exists(prefix), output)
        # No unpacking folder left beside it (a leftover one is cleared), nor a build started.
        self.assertFalse(os.path.exists(prefix + ".unpacking"), output)
        self.assertFalse(os.path.exists(os.path.join(tmp, "work")), output)


if __name__ == "__main__":
    unittest.main()
