#!/usr/bin/python3
# Starts Debian's Orca as /usr/bin/orca does, with two changes for a test: its debug log is written
# line by line (Orca opens it block-buffered, so what it said last would be lost when it is
# stopped) at the level that records what it speaks without every event it sees; and an Orca of
# another test session on the machine does not stop this one from starting.
#
#   orca_launch.py --debug-file=LOG [orca's other options]

import builtins
import sys

ORCA = "/usr/bin/orca"
_open = builtins.open


def _line_buffered_log(file, mode="r", *args, **kwargs):
    if mode == "w" and "--debug-file=" + str(file) in sys.argv:
        from orca import debug
        debug.debugLevel = debug.LEVEL_INFO
        builtins.open = _open
        return _open(file, mode, buffering=1)
    return _open(file, mode, *args, **kwargs)


builtins.open = _line_buffered_log
sys.argv[0] = ORCA
cli = {"__name__": "orca_cli", "__file__": ORCA}
with _open(ORCA) as source:
    exec(compile(source.read(), ORCA, "exec"), cli)
cli["otherOrcas"] = lambda: []
sys.exit(cli["main"]())
