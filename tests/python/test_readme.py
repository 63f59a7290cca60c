"""Every code block of README.md runs as written: Python blocks in a fresh interpreter, shell
blocks in bash, both with the log kept to warnings (RUST_LOG=quarndb=warn) and with the module under
test on the path. Blocks marked `<!-- readme-test: skip, ... -->` (installing packages, building)
and output blocks (```text) are left out. Every Python block also type-checks under mypy --strict
against the stub in python/quarndb, as the examples do, so that what users copy passes their own
strict checks."""
import os
import pathlib
import subprocess
import sys

import pytest

import readme

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BLOCKS = [(language, code, line) for language, code, line, skipped in readme.code_blocks()
          if not skipped and language != "text"]


def test_every_block_is_python_shell_or_output():
    assert BLOCKS, "no code blocks found in README.md"
    assert {language for language, _, _, _ in readme.code_blocks()} <= {"python", "sh", "text"}


@pytest.mark.parametrize("language, code, line", BLOCKS, ids=[f"line{b[2]}" for b in BLOCKS])
def test_block_runs(language, code, line, tmp_path):
    env = {**os.environ, "RUST_LOG": "quarndb=warn"}
    if language == "python":
        command = [sys.executable, "-c", code]
    else:
        command = ["bash", "-euo", "pipefail", "-c", code]
    result = subprocess.run(command, cwd=SOURCE_DIR, env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, f"README.md line {line}:\n{result.stdout}\n{result.stderr}"
    assert " INFO " not in result.stderr, result.stderr


def test_python_blocks_type_check_strictly(tmp_path):
    pytest.importorskip("mypy")
    # One file per block, named after its line, so that mypy's messages point into the README.
    for language, code, line in BLOCKS:
        if language == "python":
            (tmp_path / f"readme_line{line}.py").write_text(code)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
         str(tmp_path)],
        cwd=SOURCE_DIR, env={**os.environ, "MYPYPATH": str(SOURCE_DIR / "python")},
        capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
