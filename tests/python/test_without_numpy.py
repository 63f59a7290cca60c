"""The module imports and works without NumPy; only array conversions need it."""
from conftest import run_python

HIDE_NUMPY = """
    import sys

    class HideNumPy:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise ImportError(f"No module named {name!r} (hidden)")

    sys.meta_path.insert(0, HideNumPy())
"""


def run_without_numpy(code):
    result = run_python(HIDE_NUMPY + code)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_everything_but_arrays_works_without_numpy():
    output = run_without_numpy("""
    import quarndb
    assert "numpy" not in sys.modules
    db = quarndb.QuarnDB(3, {"similarity_threshold": 0.5})
    assert db.dimension() == 3 and db.vector_count() == 0 and db.is_empty()
    assert db.list_vectors() == [] and db.get_vector("a") is None
    assert not db.vector_exists("a") and not db.has_vector("a")
    db.remove_vector("a")
    try:
        db.update_vector_metadata("a", {"k": [1, 2]})
    except RuntimeError as error:
        print(error)
    assert quarndb.create_database(2).dimension() == 2 and quarndb.version() == "1.0.0-nolt"
    for attempt in range(2):
        try:
            db.add_vector("a", [1.0, 2.0, 3.0])
        except ImportError as error:
            print(type(error).__name__, error)
    assert "numpy" not in sys.modules
    """)
    lines = output.splitlines()
    assert lines[0] == "Failed to update metadata: Vector not found: a"
    # Every later array conversion tries to load NumPy again, and fails the same way.
    assert len(lines) == 3
    for line in lines[1:]:
        assert line.startswith("ImportError Failed to access NumPy array API capsule")
        assert "hidden" in line


def test_numpy_imported_later_is_picked_up():
    output = run_without_numpy("""
    import quarndb
    db = quarndb.QuarnDB()
    try:
        db.add_vector("a", None)
    except ImportError as error:
        print("first:", error)
    sys.meta_path.pop(0)
    import numpy
    db.add_vector("a", numpy.ones(2, numpy.float32))
    print("then:", db.get_vector("a")["embedding"].tolist())
    """)
    assert "first: Failed to access NumPy array API capsule" in output
    assert "then: [0.7071067690849304, 0.7071067690849304]" in output
