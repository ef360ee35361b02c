"""What a folder holds, in the form release-files.txt uses."""
import os


def listing(folder):
    """Relative paths with '/', folders and links to folders with a trailing '/' (None: nothing there)."""
    if not os.path.lexists(folder):
        return None
    found = set()
    for top, dirs, files in os.walk(folder):
        rel = os.path.relpath(top, folder)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        found.update(prefix + d + "/" for d in dirs)
        found.update(prefix + f for f in files)
    return found
