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


def pair_db(config, meta_a=None, meta_b=None, a=(1, 0), b=(0, 1)):
    """Vectors "a" and "b" stored first, then detection enabled with `config`."""
    db = quarndb.QuarnDB()
    db.add_vector("a", f32(*a), meta_a)
    db.add_vector("b", f32(*b), meta_b)
    db.enable_auto_relationships(config)
    return db


class DictWithOwnLookup(dict):
    """A dict subclass whose own lookups all answer `answer`, whatever its entries hold: a reader
    that asks the subclass instead of reading the entries gets `answer`."""

    def __init__(self, answer, **entries):
        super().__init__(**entries)
        self.answer = answer

    def __getitem__(self, key):
        return self.answer

    def get(self, key, default=None):
        return self.answer

    def __missing__(self, key):
        return self.answer

    def __contains__(self, key):
        return True


class Emptying:
    """A float-like whose conversion empties `mapping` before it gives `value`."""

    def __init__(self, mapping, value):
        self.mapping = mapping
        self.value = value

    def __float__(self):
        self.mapping.clear()
        return self.value


class Chained:
    """An integer-like whose __index__ raises TypeError("outer") caused by ValueError("root")."""

    def __index__(self):
        try:
            raise ValueError("root")
        except ValueError as root:
            raise TypeError("outer") from root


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
