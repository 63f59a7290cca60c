"""What the README states in prose and no README block can show: calls from several threads take
turns, the order of a database's vectors differs from one run to the next, where the log goes
under pytest's capture, an int too long for Python to write as text stores nothing, and how many
jobs `make` builds with."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quarndb
from conftest import run_python

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def busy_db():
    """A database large enough that each call below runs for a while."""
    rng = np.random.default_rng(3)
    db = quarndb.QuarnDB(64)
    for n, row in enumerate(rng.normal(size=(3000, 64)).astype(np.float32)):
        db.add_vector(f"v{n}", row, {"category": f"c{n % 7}", "tags": [f"t{n % 11}"]})
    db.enable_auto_relationships({"enabled": True})
    return db


def steps_of_another_thread_during(call):
    """How many steps another Python thread makes while `call` runs in this one. The switch
    interval is made so long that this thread never has to hand the interpreter lock over: the
    other thread can run only while a call gives the lock up of its own accord (as a sleep does)."""
    steps = [0]
    stop, running = threading.Event(), threading.Event()

    def spin():
        running.set()
        while not stop.is_set():
            steps[0] += 1
            time.sleep(0)  # gives the lock up, so that this thread and the other alternate

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        running.wait()
        before = steps[0]
        call()
        return steps[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        spinner.join()


CALLS = {
    "search": lambda db: [db.search(np.ones(64, dtype=np.float32)) for _ in range(300)],
    "batch detection": lambda db: db.batch_detect_relationships(),
    "export": lambda db: db.export_data(),
    "import": lambda db: quarndb.QuarnDB().import_data(db.export_data()),
}


@pytest.mark.parametrize("name", CALLS)
def test_calls_hold_the_interpreter_lock_throughout(busy_db, name):
    # The fixture tells a call that gives the lock up from one that does not.
    assert steps_of_another_thread_during(lambda: time.sleep(0.01)) > 0
    assert steps_of_another_thread_during(lambda: CALLS[name](busy_db)) == 0


def test_order_of_vectors_differs_between_runs():
    program = """
        import numpy as np
        import quarndb
        db = quarndb.QuarnDB(2)
        for n in range(50):
            db.add_vector(f"doc{n}", np.array([1, 0], dtype=np.float32))
        print(db.list_vectors())
    """
    runs = [run_python(program, RUST_LOG="quarndb=warn") for _ in range(2)]
    assert all(run.returncode == 0 for run in runs), runs
    first, second = (eval(run.stdout) for run in runs)
    assert first != second and sorted(first) == sorted(second)


def test_log_reaches_pytest_capfd_and_not_capsys(tmp_path):
    (tmp_path / "test_log.py").write_text(textwrap.dedent("""
        import numpy as np
        import quarndb

        def test_capsys(capsys):
            quarndb.QuarnDB(2).add_vector("seen", np.array([1, 0], dtype=np.float32))
            assert capsys.readouterr().err == ""

        def test_capfd(capfd):
            quarndb.QuarnDB(2).add_vector("seen", np.array([1, 0], dtype=np.float32))
            assert "Added vector: seen" in capfd.readouterr().err

        def test_default_capture():
            quarndb.QuarnDB(2).add_vector("shown on failure", np.array([1, 0], dtype=np.float32))
            assert False
    """))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_log.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
        env={**os.environ, "RUST_LOG": "quarndb=info",
             "PYTHONPATH": os.path.dirname(os.path.abspath(quarndb.__file__))})
    assert "1 failed, 2 passed" in result.stdout, result.stdout + result.stderr
    captured = result.stdout.split("Captured stderr call")[1]
    assert "Added vector: shown on failure" in captured


STORE_METADATA = {
    "add_vector": lambda db, metadata: db.add_vector("new", np.ones(2, dtype=np.float32), metadata),
    "update_vector_metadata": lambda db, metadata: db.update_vector_metadata("kept", metadata),
}


def test_int_beyond_pythons_text_limit_stores_nothing():
    limit = sys.get_int_max_str_digits()
    for way, store in STORE_METADATA.items():
        db = quarndb.QuarnDB(2)
        db.add_vector("kept", np.ones(2, dtype=np.float32), {"n": 1})
        with pytest.raises(ValueError, match=f"Exceeds the limit \\({limit} digits\\)"):
            store(db, {"n": 10 ** limit})                            # limit + 1 digits
        assert db.list_vectors() == ["kept"], way
        assert db.get_vector("kept")["metadata"] == {"n": 1}, way
        store(db, {"n": 10 ** (limit - 1)})                          # as many as allowed
        stored = db.get_vector("new" if way == "add_vector" else "kept")["metadata"]
        assert stored == {"n": str(10 ** (limit - 1))}, way
    # The limit is Python's own: raised, it lets longer ints through.
    sys.set_int_max_str_digits(limit + 1)
    try:
        db.update_vector_metadata("kept", {"n": 10 ** limit})
        longer = str(10 ** limit)
    finally:
        sys.set_int_max_str_digits(limit)
    assert db.get_vector("kept")["metadata"] == {"n": longer}


MAKE_SETTINGS = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS")


def environment_under_make(jobs):
    """The environment `make JOBS=<jobs>` gives the commands it runs (as `make test JOBS=4` runs
    these tests): make passes a variable set on its command line down in the environment too."""
    makefile = "all:\n\t@env -0\n"
    shell = {k: v for k, v in os.environ.items() if k not in MAKE_SETTINGS}
    result = subprocess.run(["make", "-s", "-f", "-", f"JOBS={jobs}"], input=makefile,
                            capture_output=True, text=True, timeout=60, env=shell)
    assert result.returncode == 0, result.stderr
    return dict(item.split("=", 1) for item in result.stdout.split("\0") if item)


@pytest.mark.parametrize("parent", ["shell", "make JOBS=97"])
@pytest.mark.parametrize("jobs", [None, "3"])
def test_make_builds_with_jobs(jobs, parent):
    expected = jobs or subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    command = ["make", "-n", "demo"] + ([f"JOBS={jobs}"] if jobs else [])
    inherited = os.environ if parent == "shell" else environment_under_make(97)
    assert parent == "shell" or inherited["JOBS"] == "97"
    # As a user types it: not under a make whose own settings (JOBS=...) reach its children.
    env = {k: v for k, v in inherited.items() if k not in MAKE_SETTINGS}
    result = subprocess.run(command, cwd=SOURCE_DIR, capture_output=True, text=True, timeout=60,
                            env=env)
    assert result.returncode == 0, result.stderr
    assert f"-j {expected} --target quarndb" in result.stdout
