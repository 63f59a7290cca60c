"""Shared fixtures and helpers for the tests of the quarndb module.

The module under test is the one on PYTHONPATH (`make test` points it at the fresh build). Tests
that depend on process-wide state (the first interpreter, a hidden NumPy) run a child process.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quarndb


def f32(*values):
    """A one-dimensional float32 array of the given values."""
    return np.array(values, dtype=np.float32)


def run_python(code, **env):
    """Runs `code` in a fresh interpreter with this process's environment plus `env`."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env={**os.environ, **env},
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.fixture
def db():
    """A database without a fixed dimension: the first vector settles it."""
    return quarndb.QuarnDB()


@pytest.fixture
def db4():
    """A database of dimension 4 holding "a" (with metadata) and "b"."""
    database = quarndb.QuarnDB(4)
    database.add_vector("a", f32(1, 0, 0, 0), {"k": 1})
    database.add_vector("b", f32(0, 1, 0, 0))
    return database
