"""The README's tables hold for the module: every default, every detection rule (keys read,
condition, type, direction and the formulas of strength, confidence and score), the thresholds
that turn into links, the answers for missing identifiers and the common errors. Each test reads
the values from README.md itself, so a table that drifts from the module fails here."""
import ast
import math
import re

import numpy as np
import pytest

import quarndb
import readme
from conftest import f32

DATABASE = readme.table("### Database settings")
SEARCH = readme.table("### Search settings")
DETECTION = readme.table("### Detection settings")
RULES = {row["rule"]: row for row in readme.table("## How detection decides", 0)}
TIMES = readme.table("## How detection decides", 1)
THRESHOLDS = readme.table("### From thresholds to links")
MISSING = readme.table("### Missing identifiers")
ERRORS = readme.table("## Common errors")


def name(row):
    return readme.span(row["setting"])


def literal(cell):
    return ast.literal_eval(readme.span(cell))


def default_of(rows, setting):
    return literal(next(row["default"] for row in rows if name(row) == setting))


def as_float32(value):
    return float(np.float32(value)) if isinstance(value, float) else value


# -- Defaults ------------------------------------------------------------------------------------

def fan(config=None):
    """30 unit vectors at angles from -100 to 100 degrees of the query [1, 0] (some of negative
    similarity, no two alike, so that the order of results is fixed) and a chain of relationships
    out of the best one, v15 -> far1 -> far2 -> far3, where the far vectors point away from the
    query, plus v15 -> v3 (causal)."""
    db = quarndb.QuarnDB(2, config)
    for k in range(30):
        angle = math.radians(-100 + 6.9 * k if k != 15 else 0.0)
        db.add_vector(f"v{k}", f32(math.cos(angle), math.sin(angle)))
    for k in range(1, 4):
        db.add_vector(f"far{k}", f32(-1, 0.1 * k))
    db.add_relationship("v15", "far1", "semantic", 0.9)
    db.add_relationship("far1", "far2", "hierarchical", 0.8)
    db.add_relationship("far2", "far3", "associative", 0.7)
    db.add_relationship("v15", "v3", "causal", 0.6)
    return db


QUERY = f32(1, 0)


def answer(db, params=None):
    return [(h.vector_id, h.source, h.hop_count, h.similarity_score, h.combined_score)
            for h in db.search(QUERY, params)]


@pytest.mark.parametrize("row", DATABASE, ids=name)
def test_database_defaults(row):
    setting, default = name(row), literal(row["default"])
    if setting == "dimension":
        assert quarndb.QuarnDB().dimension() is default is None
        db = quarndb.QuarnDB()
        db.add_vector("a", f32(1, 2, 3))
        assert db.dimension() == 3
    elif setting == "auto_normalize":
        for config in [None, {setting: default}]:
            db = quarndb.QuarnDB(2, config)
            db.add_vector("a", f32(3, 4))
            assert np.allclose(db.get_vector("a")["embedding"], [0.6, 0.8]) is default
    else:
        # Leaving the key out answers every search as the stated value does, and the fixture
        # tells values apart.
        everything = quarndb.SearchParams(top_k=100)
        assert answer(fan(), everything) == answer(fan({setting: default}), everything)
        assert answer(fan(), everything) != answer(fan({setting: 0.6}), everything)
        assert answer(fan({setting: 7.0}), everything) == answer(fan({setting: 1.0}), everything)
        assert "clamped to [0, 1]" in row["meaning"]


@pytest.mark.parametrize("row", SEARCH, ids=name)
def test_search_defaults(row):
    setting = name(row)
    assert getattr(quarndb.SearchParams(), setting) is None
    if "the database's" in row["default"]:
        # The field follows the database's setting, whose own default the meaning repeats.
        stated = float(re.search(r"\(([\d.]+) unless", row["meaning"]).group(1))
        assert stated == default_of(DATABASE, setting)
        db = fan({setting: 0.25})
        assert (answer(db, quarndb.SearchParams(top_k=100))
                == answer(db, quarndb.SearchParams(top_k=100, **{setting: 0.25}))
                != answer(db, quarndb.SearchParams(top_k=100, **{setting: 0.5})))
        return
    default = literal(row["default"])
    other = {"top_k": 3, "include_relationships": not default, "max_hops": 3,
             "relationship_types": ["causal"]}[setting]
    base = {} if setting == "top_k" else {"top_k": 100}
    db = fan()
    left_out = answer(db, quarndb.SearchParams(**base))
    assert left_out == answer(db, quarndb.SearchParams(**base, **{setting: default}))
    assert left_out != answer(db, quarndb.SearchParams(**base, **{setting: other}))
    if setting == "top_k":
        assert answer(db) == left_out and len(left_out) == default
    if setting == "relationship_types":
        assert left_out == answer(
            db, quarndb.SearchParams(top_k=100, relationship_types=quarndb.RelationshipType.all()))


@pytest.mark.parametrize("row", DETECTION, ids=name)
def test_detection_defaults(row):
    setting, default = name(row), literal(row["default"])
    db = quarndb.QuarnDB()
    db.enable_auto_relationships({})
    for config in [quarndb.create_auto_relationship_config(), db.get_auto_relationship_config()]:
        assert config[setting] == as_float32(default)
    if "set only through the dict" in row["meaning"]:
        with pytest.raises(TypeError):
            quarndb.create_auto_relationship_config(**{setting: default})


SETTINGS_IN_DICTS = ([("config", name(row)) for row in DATABASE if name(row) != "dimension"]
                     + [("detection", name(row)) for row in DETECTION])


@pytest.mark.parametrize("where, setting", SETTINGS_IN_DICTS, ids=lambda value: value)
def test_none_inside_a_settings_dict_raises_without_naming_the_key(where, setting):
    assert "a None value inside a settings dict" in " ".join(readme.section("## Defaults").split())
    with pytest.raises(TypeError) as error:
        if where == "config":
            quarndb.QuarnDB(2, {setting: None})
        else:
            quarndb.QuarnDB(2).enable_auto_relationships({"enabled": True, setting: None})
    assert setting not in str(error.value)


# -- How detection decides -----------------------------------------------------------------------

T = 0.6  # a similarity_threshold other than the default, so that formulas using `t` are tested


def detect(meta_v=None, meta_o=None, algorithm="metadata", v=(1, 0), o=(0, 1), **settings):
    """Detection for "v" against "o" with only `algorithm` listed and min_confidence 0, so that
    every proposal survives; the proposals of `algorithm`."""
    db = quarndb.QuarnDB()
    db.add_vector("v", f32(*v), meta_v)
    db.add_vector("o", f32(*o), meta_o)
    config = {"enabled": True, "algorithms": [algorithm], "min_confidence": 0.0,
              "similarity_threshold": T, **settings}
    db.enable_auto_relationships(config)
    return [c for c in db.detect_relationships_for_vector("v") if c["algorithm"] == algorithm]


def reads(rule):
    return [key for key in readme.spans(RULES[rule]["reads"])]


def check_row(rule, candidate, values):
    """The row's type, direction and formulas against one candidate; `values` holds the
    variables the formulas use besides strength and confidence."""
    row = RULES[rule]
    assert candidate["relationship_type"] == readme.span(row["type"])
    source, target = readme.span(row["direction"]).split(" → ")
    ids = {"vector": "v", "other": "o", **values.pop("roles", {})}
    assert (candidate["source_id"], candidate["target_id"]) == (ids[source], ids[target])
    names = {"max": max, "min": min, **values}
    for column in ["confidence", "strength", "score"]:
        expected = eval(readme.formula(readme.span(row[column])), {}, names)
        assert candidate[column] == pytest.approx(expected, abs=2e-6), column
        names[column] = candidate[column]


def cosine(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return float(a @ b / np.linalg.norm(a) / np.linalg.norm(b))


def test_similarity_rule():
    o = (0.8, 0.6)
    [found] = detect(algorithm="similarity", o=o)
    check_row("similarity", found, {"s": cosine((1, 0), o), "t": T})
    assert readme.span(RULES["similarity"]["links when"]) == "s >= t"
    assert detect(algorithm="similarity", o=(T - 0.01, math.sqrt(1 - (T - 0.01) ** 2))) == []


@pytest.mark.parametrize("key", reads("metadata: category"))
def test_category_rule(key):
    [found] = detect({key: "news"}, {key: "news"})
    check_row("metadata: category", found, {})
    assert detect({key: "news"}, {key: "sport"}) == []
    assert detect({key: "news"}, {"group": "news"}) == []
    assert detect({"group": "news"}, {"group": "news"}) == []


@pytest.mark.parametrize("key", reads("metadata: tags"))
def test_tags_rule(key):
    [found] = detect({key: ["a", "b"]}, {key: ["a", "c", "d", 5]})
    check_row("metadata: tags", found, {"overlap": 1 / 4})
    least = int(readme.spans(RULES["metadata: tags"]["links when"])[0])
    assert least == 1
    assert detect({key: ["a", "b"]}, {key: ["c", "d"]}) == []
    assert detect({key: ["a"]}, {key: "a"}) == []
    assert detect({"group": ["a"]}, {"group": ["a"]}) == []


@pytest.mark.parametrize("key", reads("metadata: parent"))
def test_parent_rule(key):
    [found] = detect({key: "o"}, None)
    check_row("metadata: parent", found, {})
    assert detect({key: "p"}, None) == []
    assert detect({"group": "o"}, None) == []


TEMPORAL_CONDITION = readme.spans(RULES["temporal"]["links when"])[0]
CLOSENESS = readme.spans(RULES["temporal"]["links when"])[-1]
WINDOW = int(re.fullmatch(r"d <= (\d+)", TEMPORAL_CONDITION).group(1))


@pytest.mark.parametrize("key", reads("temporal"))
def test_temporal_rule(key):
    [found] = detect({key: "2024-03-01T00:00:00Z"}, {key: "2024-03-01T06:00:00Z"},
                     algorithm="temporal")
    d = 6 * 3600
    closeness = eval(readme.formula(CLOSENESS), {}, {"d": d})
    check_row("temporal", found, {"closeness": closeness})
    # The window's edge is inside; a second more is outside.
    edge = {key: 1_700_000_000 + WINDOW}
    assert len(detect({key: 1_700_000_000}, edge, algorithm="temporal")) == 1
    assert detect({key: 1_700_000_000}, {key: 1_700_000_001 + WINDOW}, algorithm="temporal") == []


def test_temporal_rule_falls_back_to_creation_times():
    # No time in the metadata: two vectors made a moment apart are as close as can be.
    [found] = detect({"when": "2024-03-01"}, {"when": "2020-01-01"}, algorithm="temporal")
    assert found["confidence"] > 0.99


@pytest.mark.parametrize("key", reads("hierarchical: unequal depths"))
def test_hierarchical_rule_reads(key):
    [found] = detect({key: "a"}, {"category_path": "a/b"}, algorithm="hierarchical")
    check_row("hierarchical: unequal depths", found,
              {"share": 1 / 2, "diff": 1, "roles": {"shorter": "v", "longer": "o"}})
    assert detect({"group": "a"}, {"category_path": "a/b"}, algorithm="hierarchical") == []


def test_hierarchical_rule_path_order_and_split():
    # The path is category, parent_category, then the category_path pieces.
    meta = {"category_path": "c/d", "parent_category": "b", "category": "a"}
    [found] = detect(meta, {"category_path": "a/b/c/d"}, algorithm="hierarchical")
    check_row("hierarchical: equal depths", found, {"share": 1.0, "diff": 0})
    # A list, or another separator, is no path of several pieces.
    for path in [["a", "b"], "a > b", "a.b"]:
        assert detect({"category_path": path}, {"category_path": "a/b"},
                      algorithm="hierarchical") == []


def test_hierarchical_rule_depths():
    [found] = detect({"category_path": "a/b/c"}, {"category_path": "a/b"},
                     algorithm="hierarchical")
    check_row("hierarchical: unequal depths", found,
              {"share": 2 / 3, "diff": 1, "roles": {"shorter": "o", "longer": "v"}})
    [found] = detect({"category_path": "a/b/c"}, {"category_path": "a/b/x"},
                     algorithm="hierarchical")
    check_row("hierarchical: equal depths", found, {"share": 2 / 3, "diff": 0})
    # Far deeper paths: the strength stops at its floor.
    [found] = detect({"category_path": "a/" + "/".join("x" * 10)}, {"category_path": "a"},
                     algorithm="hierarchical")
    check_row("hierarchical: unequal depths", found,
              {"share": 1 / 11, "diff": 10, "roles": {"shorter": "o", "longer": "v"}})
    assert detect({"category_path": "a/b"}, {"category_path": "x/b"},
                  algorithm="hierarchical") == []


def test_semantic_runs_nothing():
    assert "\"semantic\" in `algorithms` runs nothing" in readme.section("## How detection decides")
    assert detect({"category": "x"}, {"category": "x"}, algorithm="semantic", o=(1, 0)) == []


@pytest.mark.parametrize("row", TIMES, ids=lambda row: readme.span(row["value"]))
def test_times_the_temporal_rule_reads(row):
    value = literal(row["value"])
    same = literal(row["the same time in RFC 3339"])
    an_hour_later = same.replace("T00:", "T01:").replace("T07:", "T08:")
    [found] = detect({"timestamp": value}, {"timestamp": an_hour_later}, algorithm="temporal")
    assert found["confidence"] == pytest.approx(1 - 3600 / WINDOW)


NO_TIME = re.search(r"A float \(even `([\d.]+)`\), an int of milliseconds \(`(\d+)`\) or any other"
                    r" text is\s+no time: the rule goes on to the next key",
                    readme.section("## How detection decides"))


TEXTS_OF_NO_TIME = [ast.literal_eval(text) for text in readme.spans(re.search(
    r"Texts that\s+are no time include (.+?\))\.$", readme.section("## How detection decides"),
    re.S | re.M).group(1)) if text.startswith('"')]


@pytest.mark.parametrize("value", [float(NO_TIME[1]), int(NO_TIME[2]), *TEXTS_OF_NO_TIME],
                         ids=["float", "ms", *TEXTS_OF_NO_TIME])
def test_values_that_are_no_time(value):
    # Each stands for a time close to 2024-03-01T07:30:00Z; none is read, so the vector's
    # creation time (now) is too far from the other's to link, and a later key is read in its
    # place.
    assert detect({"timestamp": value}, {"timestamp": 1709278200}, algorithm="temporal") == []
    [found] = detect({"timestamp": value, "date": "2024-03-01T08:30:00Z"},
                     {"timestamp": 1709278200}, algorithm="temporal")
    assert found["confidence"] == pytest.approx(1 - 3600 / WINDOW)


# -- From thresholds to links --------------------------------------------------------------------

AT_DEFAULTS = {"t": default_of(DETECTION, "similarity_threshold"),
               "m": default_of(DETECTION, "min_confidence")}


def at_defaults(meta_v=None, meta_o=None, algorithm="metadata", v=(1, 0), o=(0, 1)):
    """Detection for "v" at every default but `enabled` and the one algorithm."""
    db = quarndb.QuarnDB()
    db.add_vector("v", f32(*v), meta_v)
    db.add_vector("o", f32(*o), meta_o)
    db.enable_auto_relationships({"enabled": True, "algorithms": [algorithm]})
    return db.detect_relationships_for_vector("v")


def threshold(rule):
    row = next(row for row in THRESHOLDS if row["rule"] == rule)
    condition = readme.formula(readme.span(row["linked when"]))
    stated = literal(row[next(title for title in row if title.startswith("at the defaults"))])
    # A rule of fixed confidence states whether it links at all; the others state their bound,
    # the right side of the condition.
    right = re.fullmatch(r".+ (?:>=|<=) (.+)", condition).group(1)
    value = eval(condition if isinstance(stated, bool) else right, {}, AT_DEFAULTS)
    assert value == pytest.approx(stated)
    return stated


def test_thresholds_table_names_every_rule():
    assert {row["rule"] for row in THRESHOLDS} == {
        "similarity", "metadata: category", "metadata: tags", "metadata: parent", "temporal",
        "hierarchical"}


def test_similarity_threshold_to_link():
    bound = threshold("similarity")
    for s, links in [(bound + 0.002, True), (bound - 0.002, False)]:
        assert bool(at_defaults(algorithm="similarity", o=(s, math.sqrt(1 - s * s)))) is links


def test_tags_threshold_to_link():
    assert threshold("metadata: tags") == 0.5
    assert len(at_defaults({"tags": ["a", "b"]}, {"tags": ["a", "b", "c", "d"]})) == 1
    assert at_defaults({"tags": ["a", "b"]}, {"tags": ["a", "c"]}) == []


def test_temporal_threshold_to_link():
    bound = threshold("temporal")
    assert len(at_defaults({"time": 1_700_000_000}, {"time": 1_700_000_000 + bound},
                           algorithm="temporal")) == 1
    assert at_defaults({"time": 1_700_000_000}, {"time": 1_700_000_001 + bound},
                       algorithm="temporal") == []


def test_hierarchical_threshold_to_link():
    assert threshold("hierarchical") == 0.5
    assert len(at_defaults({"category_path": "a/b"}, {"category_path": "a/c"},
                           algorithm="hierarchical")) == 1
    assert at_defaults({"category_path": "a/b/c"}, {"category_path": "a/x/y"},
                       algorithm="hierarchical") == []


def test_fixed_confidence_thresholds_to_link():
    assert threshold("metadata: category") is True and threshold("metadata: parent") is True
    assert len(at_defaults({"category": "news"}, {"category": "news"})) == 1
    assert len(at_defaults({"parent": "o"}, None)) == 1


# -- Missing identifiers and common errors -------------------------------------------------------

CALLS = {
    "get_vector": lambda db: db.get_vector("x"),
    "vector_exists": lambda db: db.vector_exists("x"),
    "has_vector": lambda db: db.has_vector("x"),
    "has_relationship": lambda db: db.has_relationship("a", "x"),
    "get_relationships": lambda db: db.get_relationships("x"),
    "list_relationships": lambda db: db.list_relationships("x"),
    "get_connected_vectors": lambda db: db.get_connected_vectors("x"),
    "remove_vector": lambda db: db.remove_vector("x"),
    "remove_relationship": lambda db: db.remove_relationship("a", "x"),
    "update_vector_metadata": lambda db: db.update_vector_metadata("x", {}),
    "add_relationship": lambda db: db.add_relationship("a", "x", "causal"),
    "detect_relationships_for_vector": lambda db: db.detect_relationships_for_vector("x"),
}


@pytest.mark.parametrize("row", MISSING, ids=lambda row: row["method"])
def test_missing_identifiers(row):
    for method in readme.spans(row["method"]):
        db = quarndb.QuarnDB(2)
        db.add_vector("a", f32(1, 0))
        db.enable_auto_relationships({"enabled": True})
        if row["answer"].startswith("`RuntimeError`"):
            prefix = re.search(r'"(.*)\.\.\."', row["answer"]).group(1)
            with pytest.raises(RuntimeError, match="^" + re.escape(prefix + "x") + "$"):
                CALLS[method](db)
        else:
            expected = None if row["answer"] == "nothing happens" else literal(row["answer"])
            assert CALLS[method](db) == expected
            assert db.vector_count() == 1


def error_scope():
    db = quarndb.QuarnDB(4)
    db.add_vector("doc1", f32(1, 0, 0, 0))
    return {"np": np, "quarndb": quarndb, "db": db, "e": np.ones(4, dtype=np.float32)}


def squeeze(text):
    return " ".join(text.split())


@pytest.mark.parametrize("row", ERRORS, ids=lambda row: readme.span(row["you write"]))
def test_common_errors(row):
    raises = eval(readme.span(row["raises"]))
    with pytest.raises(raises) as error:
        exec(readme.span(row["you write"]), error_scope())
    assert type(error.value) is raises
    assert squeeze(str(error.value)) == squeeze(readme.span(row["message"]))
    exec(readme.span(row["write instead"]), error_scope())
