"""The module itself: entry point, registration order, classes, module functions and constants."""
import shutil
import subprocess
import sys
import types

import pytest

import quarndb
from conftest import f32, run_python

CLASSES = ["QuarnDB", "SearchParams", "SearchResult", "RelationshipType"]

# Every module function in the order of the module's method table, with its text signature and doc.
MODULE_FUNCTIONS = [
    ("create_database", "(dimension)", "Create a QuarnDB instance with specific dimension"),
    ("version", "()", "Get version information"),
    ("create_auto_relationship_config",
     "(enabled=None, similarity_threshold=None, max_relationships_per_vector=None, "
     "algorithms=None, min_confidence=None)", "Create an auto-relationship configuration"),
    ("get_algorithm_types", "()", "Get available algorithm types for auto-relationship detection"),
]
FUNCTIONS = [name for name, _, _ in MODULE_FUNCTIONS]


def test_all_lists_the_registered_names_in_order():
    registered = [name for name in quarndb.__all__ if name in vars(quarndb)]
    assert registered == quarndb.__all__
    # Classes, then functions, then constants: the names registered elsewhere slot into this order.
    expected = CLASSES + FUNCTIONS + ["__version__", "RELATIONSHIP_TYPES", "DESCRIPTION"]
    assert [name for name in quarndb.__all__ if name in expected] == expected
    # The detection functions come right after version() and right before the constants.
    names = quarndb.__all__
    assert names[names.index("version") + 1:names.index("__version__")] == FUNCTIONS[2:]
    assert quarndb.__doc__ == "Python module definition"


def test_constants():
    assert quarndb.version() == quarndb.__version__ == "1.0.0-nolt"
    assert quarndb.RELATIONSHIP_TYPES == 5
    assert isinstance(quarndb.DESCRIPTION, str) and "\n" not in quarndb.DESCRIPTION


@pytest.mark.parametrize("name, doc, signature", [
    ("QuarnDB", "Python wrapper for QuarnDB", "(dimension=None, config=None)"),
    ("SearchParams", "Python wrapper for search parameters",
     "(top_k=None, include_relationships=None, max_hops=None, similarity_threshold=None, "
     "relationship_weight=None, relationship_types=None)"),
    ("SearchResult", "Python wrapper for search results", None),
    ("RelationshipType", "Python wrapper for relationship types", None),
])
def test_class_names_docs_and_signatures(name, doc, signature):
    cls = getattr(quarndb, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("builtins", name, name)
    assert cls.__doc__ == doc
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("name", ["SearchResult", "RelationshipType"])
def test_classes_without_constructor(name):
    cls = getattr(quarndb, name)
    for args, kwargs in [((), {}), ((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as error:
            cls(*args, **kwargs)
        assert str(error.value) == "No constructor defined"


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(quarndb, name),), {})


def test_quarndb_objects_compare_by_identity():
    first, second = quarndb.QuarnDB(), quarndb.QuarnDB()
    assert first != second and first == first
    assert hash(first) != hash(second)
    assert "QuarnDB object at" in repr(first)


# Every QuarnDB method in the order of the class's method table, with its text signature and doc.
QUARNDB_METHODS = [
    ("dimension", "($self)", "Get current dimension"),
    ("vector_count", "($self)", "Get vector count"),
    ("relationship_count", "($self)", "Get relationship count"),
    ("is_empty", "($self)", "Check if database is empty"),
    ("add_vector", "($self, vector_id, embedding, metadata=None)", "Add a vector to the database"),
    ("get_vector", "($self, vector_id)", "Get a vector by ID"),
    ("vector_exists", "($self, vector_id)", "Check if vector exists"),
    ("has_vector", "($self, vector_id)", "Check if vector exists (alias for compatibility)"),
    ("list_vectors", "($self)", "List all vector IDs"),
    ("remove_vector", "($self, vector_id)", "Remove a vector"),
    ("update_vector_metadata", "($self, vector_id, metadata)", "Update vector metadata"),
    ("search", "($self, query, params=None)", "Search for similar vectors"),
    ("add_relationship",
     "($self, source_id, target_id, relationship_type, strength=0.8, metadata=None)",
     "Add a relationship between vectors"),
    ("get_relationships", "($self, vector_id, relationship_type=None)",
     "Get relationships for a vector"),
    ("list_relationships", "($self, vector_id, relationship_type=None)",
     "List relationships for a vector (alias for compatibility)"),
    ("has_relationship", "($self, from_id, to_id)", "Check if relationship exists"),
    ("remove_relationship", "($self, from_id, to_id)", "Remove a relationship"),
    ("get_connected_vectors", "($self, vector_id, max_hops=2, relationship_types=None)",
     "Get connected vectors"),
    ("get_statistics", "($self)", "Get database statistics"),
    ("export_data", "($self)", "Export database data"),
    ("is_auto_relationships_enabled", "($self)", "Check if auto-relationship detection is enabled"),
    ("get_auto_relationship_config", "($self)", "Get current auto-relationship configuration"),
    ("detect_relationships_for_vector", "($self, vector_id)",
     "Detect relationships for a specific vector"),
    ("batch_detect_relationships", "($self)",
     "Run batch auto-relationship detection on all vectors"),
    ("add_vector_with_auto_relationships",
     "($self, vector_id, embedding, metadata=None, auto_relationships=None)",
     "Add a vector with auto-relationship control"),
    ("enable_auto_relationships", "($self, config)", "Enable auto-relationship detection"),
    ("disable_auto_relationships", "($self)", "Disable auto-relationship detection"),
    ("import_data", "($self, data)", "Import database data"),
]


def test_quarndb_method_table_order():
    methods = [name for name, value in vars(quarndb.QuarnDB).items()
               if isinstance(value, types.MethodDescriptorType)]
    assert methods == [name for name, _, _ in QUARNDB_METHODS]


@pytest.mark.parametrize("name, signature, doc", QUARNDB_METHODS)
def test_quarndb_method_signatures_and_docs(name, signature, doc):
    method = getattr(quarndb.QuarnDB, name)
    assert (method.__text_signature__, method.__doc__) == (signature, doc)
    if signature == "($self)":
        # Registered without parameters: the interpreter itself refuses any argument.
        bound = getattr(quarndb.QuarnDB(), name)
        with pytest.raises(TypeError):
            bound(1)
        with pytest.raises(TypeError):
            bound(x=1)


@pytest.mark.parametrize("function, signature, doc", MODULE_FUNCTIONS)
def test_module_functions(function, signature, doc):
    value = getattr(quarndb, function)
    assert value.__self__ is quarndb
    assert value.__module__ == "quarndb"
    assert value.__text_signature__ == signature
    assert value.__doc__ == doc
    if signature == "()":
        # Registered without parameters: the interpreter itself refuses any argument.
        with pytest.raises(TypeError):
            value(1)


def test_create_database_fixes_the_dimension():
    db = quarndb.create_database(384)
    assert isinstance(db, quarndb.QuarnDB)
    assert db.dimension() == 384
    with pytest.raises(RuntimeError) as error:
        db.add_vector("a", f32(1, 2, 3))
    assert str(error.value) == (
        "Failed to add vector: Validation error: Dimension mismatch: expected 384, got 3")
    assert quarndb.create_database(dimension=True).dimension() == 1


@pytest.mark.parametrize("argument, exception, text", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    ("384", TypeError, "argument 'dimension': 'str' object cannot be interpreted as an integer"),
    (None, TypeError,
     "argument 'dimension': 'NoneType' object cannot be interpreted as an integer"),
    (2.0, TypeError, "argument 'dimension': 'float' object cannot be interpreted as an integer"),
])
def test_create_database_rejects(argument, exception, text):
    with pytest.raises(exception) as error:
        quarndb.create_database(argument)
    assert type(error.value) is exception
    assert str(error.value) == text


def test_reimport_returns_the_same_module():
    saved = sys.modules.pop("quarndb")
    try:
        import quarndb as again
        assert again is saved
        assert again.QuarnDB is saved.QuarnDB
        assert again.__all__.count("QuarnDB") == 1
    finally:
        sys.modules["quarndb"] = saved


def test_second_interpreter_is_refused_and_first_keeps_working():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        import quarndb
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import quarndb")
        except interpreters.RunFailedError as error:
            print("refused:", error)
        db = quarndb.QuarnDB(2)
        print("first still works:", db.dimension())
    """)
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "quarndb can only be imported by the first interpreter" in result.stdout
    assert "first still works: 2" in result.stdout


def test_the_first_importing_interpreter_owns_the_module():
    # A sub-interpreter that imports first becomes the owner; the main interpreter is refused.
    result = run_python("""
        import _xxsubinterpreters as interpreters
        interpreters.run_string(interpreters.create(), "import quarndb")
        try:
            import quarndb
        except ImportError as error:
            print("refused:", error)
    """)
    assert result.returncode == 0, result.stderr
    assert "refused: quarndb can only be imported by the first interpreter" in result.stdout


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_pyinit_is_the_only_exported_symbol():
    output = subprocess.run(["nm", "-D", "--defined-only", quarndb.__file__],
                            capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in output.splitlines() if line.strip()] == [
        "PyInit_quarndb"]
