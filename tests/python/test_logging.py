"""The log lines the module's operations write: what RUST_LOG filters out, and nothing else."""
import re

import pytest

from conftest import run_python

LEVELS = ["ERROR", "WARN", "INFO", "DEBUG", "TRACE"]
STORAGE = "quarndb::core::storage"
DATABASE = "quarndb::core::database"

# Every operation that logs, each once; run in a child so that it owns the process's logger.
OPERATIONS = """
    import numpy as np
    import quarndb
    db = quarndb.QuarnDB()
    for i in range(4):
        db.add_vector(f"v{i}", np.array([1, i, 0.5], np.float32), {"category": "c", "i": i})
    db.update_vector_metadata("v1", {"category": "d"})
    db.add_relationship("v0", "v1", "causal", 0.5)
    db.add_relationship("v1", "v2", "semantic")
    db.remove_relationship("v0", "v1")
    db.get_connected_vectors("v1", 2)
    db.search(np.array([1, 0, 0], np.float32), quarndb.SearchParams(top_k=2))
    db.enable_auto_relationships(quarndb.create_auto_relationship_config())
    db.add_vector("v9", np.array([1, 1, 0.5], np.float32), {"category": "c"})
    document = db.export_data()
    db.remove_vector("v0")
    quarndb.QuarnDB().import_data(document)
"""


def logged(**env):
    """(level, target, message) of every line the operations write, the search's time left out."""
    result = run_python(OPERATIONS, **env)
    assert result.returncode == 0, result.stderr
    lines = []
    for line in result.stderr.splitlines():
        header = re.fullmatch(r"\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (\w+) *(\S+)\] (.*)", line)
        assert header, line
        level, target, message = header.groups()
        lines.append((level, target, re.sub(r"in \d+ms$", "in _ms", message)))
    return lines


def up_to(level_name):
    return lambda level: LEVELS.index(level) <= LEVELS.index(level_name)


# RUST_LOG and, per target, the levels it lets through (the configured default is info).
@pytest.mark.parametrize("rust_log, passes", [
    (None, lambda level, target: up_to("INFO")(level)),
    ("quarndb=warn", lambda level, target: up_to("WARN")(level)),
    ("quarndb=debug,quarndb::core::storage=off",
     lambda level, target: target != STORAGE and up_to("DEBUG")(level)),
    (f"{DATABASE}=info,{STORAGE}=trace",
     lambda level, target: target == STORAGE or up_to("INFO")(level)),
    (f"quarndb::core=debug,{DATABASE}=warn",
     lambda level, target: up_to("WARN" if target == DATABASE else "DEBUG")(level)),
])
def test_filters_drop_exactly_the_filtered_lines(rust_log, passes):
    everything = logged(RUST_LOG="quarndb=trace")
    # Every kind of line is there to be filtered.
    assert {(level, target) for level, target, _ in everything} >= {
        ("INFO", DATABASE), ("DEBUG", DATABASE), ("INFO", STORAGE), ("DEBUG", STORAGE)}
    # An empty variable holds no directive, as if unset.
    assert logged(RUST_LOG=rust_log or "") == [line for line in everything if passes(line[0], line[1])]
