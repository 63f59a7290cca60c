"""Out of memory met by every public operation: each allocation of a call fails in turn, alone or
with every later one, in a child interpreter with the injector (failing_malloc.cpp) preloaded.

The call must raise MemoryError or return what it returns without failures; a call that raised
leaves the database as it was; memory back, the same call succeeds and the database keeps working
(tests/python/allocation_walk.py runs the points and checks them). A crash or a hang ends the
child, is reported at its point, and the walk goes on after it in a new child.

`make test-python` tries a sample of points of each operation; `make test-allocation-failures`
sets QDB_ALLOCATION_WALK=all and tries every point.
"""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import quarndb
from allocation_walk import CASES

HERE = Path(__file__).resolve().parent
INJECTOR = Path(quarndb.__file__).resolve().parent / "libfailing_malloc.so"
SELECTION = "all" if os.environ.get("QDB_ALLOCATION_WALK") == "all" else "sample"
MODES = ("once", "gone")
# A child past this has hung outside a point's own watchdog (in its setup, say).
CHILD_TIMEOUT_SECONDS = 3600 if SELECTION == "all" else 300
# A sampled walk whose child keeps dying stops after this many crashes or hangs: the first ones
# tell the fault, and each hang costs the child's watchdog time. The whole walk counts them all.
MAX_CRASHES = 1000 if SELECTION == "all" else 3

preloaded = os.environ.get("LD_PRELOAD", "")
pytestmark = [
    pytest.mark.skipif("asan" in preloaded or "tsan" in preloaded,
                       reason="a sanitizer's runtime replaces malloc itself, so the injector "
                              "cannot stand in front of it"),
    pytest.mark.skipif(not INJECTOR.exists(),
                       reason=f"no injector beside the module ({INJECTOR.name} is built only "
                              "without sanitizers)"),
]


def child_environment():
    # The module under test and allocation_walk.py, whatever the child's working directory.
    path = os.pathsep.join([str(Path(quarndb.__file__).resolve().parent), str(HERE)])
    return {**os.environ, "LD_PRELOAD": str(INJECTOR), "QDB_FAILING_MALLOC": str(INJECTOR),
            "PYTHONMALLOC": "malloc", "PYTHONHASHSEED": "0", "RUST_LOG": "quarndb=warn",
            "PYTHONPATH": path}


def run_child(arguments, timeout):
    """Runs allocation_walk.py; returns (exit code or None on a time-out, stdout, stderr)."""
    command = [sys.executable, *(["-X", "dev"] if sys.flags.dev_mode else []),
               str(HERE / "allocation_walk.py"), *arguments]
    try:
        child = subprocess.run(command, env=child_environment(), capture_output=True,
                               text=True, timeout=timeout)
        return child.returncode, child.stdout, child.stderr
    except subprocess.TimeoutExpired as expired:
        def text(output):
            return output.decode(errors="replace") if isinstance(output, bytes) else output or ""
        return None, text(expired.stdout), text(expired.stderr)


def walk(case):
    """Walks `case` in both modes; returns (points tried per mode, findings)."""
    tried = dict.fromkeys(MODES, 0)
    crashes = dict.fromkeys(MODES, 0)
    findings = []
    modes, first = list(MODES), 1
    while modes:
        code, out, err = run_child([case, SELECTION, str(first), *modes], CHILD_TIMEOUT_SECONDS)
        last = None
        for line in out.splitlines():
            record = json.loads(line)
            if "point" in record:
                last = record
                tried[record["mode"]] += 1
            elif "fault" in record:
                findings.append(record)
            elif "done" in record:
                modes.remove(record["mode"])
        if code == 0 and not modes:
            break
        kind = ("hang" if code is None or "Timeout (" in err
                else f"the process ended (exit status {code})")
        # What the process said before it ended, without the database's log lines: the
        # interpreter's fatal error, std::terminate's reason, or the watchdog's stacks.
        detail = [line for line in err.splitlines()
                  if line.strip() and not line.startswith("[")][:5]
        if last is None:
            findings.append({"fault": kind, "case": case, "n": None, "mode": None,
                             "detail": ["before any point"] + detail})
            break
        mode = last["mode"]
        findings.append({"fault": kind, "case": case, "n": last["point"], "mode": mode,
                         "detail": detail})
        crashes[mode] += 1
        modes = modes[modes.index(mode):]
        first = last["point"] + 1
        if crashes[mode] == MAX_CRASHES:
            findings.append({"fault": f"walk stopped after {MAX_CRASHES} crashes or hangs",
                             "case": case, "n": last["point"], "mode": mode, "detail": ""})
            modes.remove(mode)
            first = 1
    return tried, findings


def summary(case, tried, findings):
    lines = [f"{case}: {tried['once']} points tried once, {tried['gone']} with memory gone; "
             f"{len(findings)} findings"]
    for f in findings[:40]:
        lines.append(f"  [{f['mode']} N={f['n']}] {f['fault']}: {f['detail']}")
    if len(findings) > 40:
        lines.append(f"  ... and {len(findings) - 40} more")
    return "\n".join(lines)


@pytest.mark.parametrize("case", CASES)
def test_every_allocation_failing_in_turn(case):
    tried, findings = walk(case)
    print(summary(case, tried, findings))
    assert tried["once"] > 0 and tried["gone"] > 0, summary(case, tried, findings)
    assert not findings, summary(case, tried, findings)


INJECTOR_CHECK = """
import os
from functools import partial
import allocation_walk as walk
injector = walk.injector = walk.Injector(os.environ["QDB_FAILING_MALLOC"])
context = walk.plain()
# Arming and disarming around a call add no allocation of their own: every point counted lands
# in the call under test.
walk.invoke(lambda c: c.db.is_empty, context, 0)
assert injector.counted() == 0, injector.counted()
# The first allocation of a call fails: the list the call builds cannot be made.
raised, value = walk.invoke(lambda c: c.db.list_vectors, context, 1)
assert raised and isinstance(value, MemoryError), value
assert injector.failed() == 1
# With memory gone for good, a later allocation of the same call fails too; with one failure
# only, it succeeds.
def twice(c):
    try:
        c.db.list_vectors()
    except MemoryError:
        pass
    return c.db.list_vectors()
for every_later, second_fails in ((1, True), (0, False)):
    raised, value = walk.invoke(lambda c: partial(twice, c), context, 1, every_later)
    assert raised == second_fails, (every_later, value)
    assert not raised or isinstance(value, MemoryError), value
print("ok")
"""


def test_injector_fails_exactly_the_allocations_it_is_told():
    child = subprocess.run([sys.executable, "-c", INJECTOR_CHECK], env=child_environment(),
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0 and child.stdout.strip() == "ok", child.stderr[-2000:]
