"""The examples users run first: each runs to its end with the module under test, and all of them
type-check under mypy --strict against the stub in python/quarndb."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = sorted((SOURCE_DIR / "examples").glob("*.py"))


def run(path):
    return subprocess.run([sys.executable, str(path)],
                          env={**os.environ, "RUST_LOG": "quarndb=warn"},
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("path", EXAMPLES, ids=lambda path: path.name)
def test_example_runs(path):
    result = run(path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""


def test_notes_example_links_searches_and_restores():
    result = run(SOURCE_DIR / "examples" / "notes.py")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "stored 3000 notes of dimension 64" in out
    created = int(re.search(r"detection created (\d+) relationships", out).group(1))
    assert created > 0
    # Both analyzers contribute, the parent rule links a note to its follow-up, and the widened
    # search reaches notes through relationships.
    assert re.search(r"similarity\s+-> semantic\s+\d+", out)
    assert re.search(r"metadata\s+-> hierarchical\s+\d+", out)
    assert "note-0004 -> note-0009 (its follow-up): True" in out
    widened = out.split("search, widened")[1].split("exported")[0]
    assert " relationship hops 1 " in widened and " direct " in widened
    # The restored copy holds every note and relationship the original held.
    exported = re.search(r"exported (\d+) notes and (\d+) relationships", out)
    assert f"'vector_count': {exported[1]}, 'relationship_count': {exported[2]}" in out


def test_examples_type_check_strictly():
    pytest.importorskip("mypy")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         "examples"],
        cwd=SOURCE_DIR, env={**os.environ, "MYPYPATH": str(SOURCE_DIR / "python")},
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
