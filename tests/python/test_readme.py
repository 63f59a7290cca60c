"""Every code block of README.md runs as written: Python blocks in a fresh interpreter, shell
blocks in bash, both with the log kept to warnings (RUST_LOG=quarndb=warn) and with the module under
test on the path. Blocks marked `<!-- readme-test: skip, ... -->` (installing packages, building)
and output blocks (```text) are left out."""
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
