"""The type stub as editors read it: every class, function, method and property carries a
docstring for hover help, and the dict types it declares for type checkers only are marked so,
listed for stubtest, and absent from the module."""
import ast
import pathlib

import quarndb

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
STUB = ast.parse((SOURCE_DIR / "python" / "quarndb" / "__init__.pyi").read_text())
ALLOWLIST = SOURCE_DIR / "scripts" / "stubtest-allowlist"


def is_setter(node):
    return any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list)


def test_every_public_definition_has_a_docstring():
    undocumented = []
    for node in ast.walk(STUB):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not is_setter(node):
            if ast.get_docstring(node) is None:
                undocumented.append(f"{node.name} (line {node.lineno})")
    assert undocumented == []


def test_typing_only_names_are_marked_listed_and_absent_at_run_time():
    marked = {node.name for node in STUB.body if isinstance(node, ast.ClassDef)
              and any(getattr(d, "id", None) == "type_check_only" for d in node.decorator_list)}
    listed = {line.removeprefix("quarndb.") for line in ALLOWLIST.read_text().splitlines()
              if line and not line.startswith("#")}
    assert marked == listed
    assert all(not name.startswith("_") and not hasattr(quarndb, name) for name in marked)
