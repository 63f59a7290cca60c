"""The child side of the allocation-failure walk (tests/python/test_allocation_failures.py).

Run in an interpreter with the injector (libfailing_malloc.so) preloaded and PYTHONMALLOC=malloc,
it calls one public operation of the module over and over on a fresh copy of the same setup,
making the N-th allocation of the call fail: that one only ("once"), or that one and every later
one until the call returns ("gone"). After each failure point it checks that the call raised
MemoryError or returned what a call without failures returns; that a call that raised left the
database exactly as it was (export, counts, identifiers); that the same call then succeeds once
memory is back; that detection, where enabled, proposes what it proposes on a database rebuilt
from the export; and that the database goes on working (an add, a link, a search, a copy through
export and import).

    python allocation_walk.py CASE SELECTION FIRST MODE...

SELECTION is "all" (N = 1, 2, ... until a call meets no failure) or "sample" (the first few N,
evenly spaced ones, and the last eighth of the allocations of a call without failures); the
first MODE starts at N = FIRST, so that a walk a crash ended can go on after that point. It
prints one JSON object per line: {"point": N, "mode": MODE} before each call, so that the parent
can name the point of a crash or a hang, {"fault": ...} for each difference found,
{"clean": count} once and {"done": tried, "mode": MODE} after each mode.
"""
import ctypes
import faulthandler
import gc
import json
import os
import sys
from functools import partial
from operator import attrgetter

import numpy as np

import quarndb

# A point whose call and checks have not finished after this long (they take milliseconds) is
# reported as a hang: the watchdog thread dumps the stacks and ends the process, whatever lock the
# call holds.
POINT_TIMEOUT_SECONDS = 10
SAMPLE_FIRST = 6
SAMPLE_SPACED = 14



class Injector:
    """The preloaded injector's controls (tests/python/failing_malloc.cpp)."""

    def __init__(self, path):
        library = ctypes.CDLL(path)
        library.failing_malloc_arm.argtypes = [ctypes.c_long, ctypes.c_int]
        library.failing_malloc_arm.restype = None
        library.failing_malloc_disarm.restype = None
        library.failing_malloc_counted.restype = ctypes.c_long
        library.failing_malloc_failed.restype = ctypes.c_long
        self.arm = library.failing_malloc_arm
        self.disarm = library.failing_malloc_disarm
        self.counted = library.failing_malloc_counted
        self.failed = library.failing_malloc_failed


injector = None


def f32(*values):
    return np.array(values, dtype=np.float32)


DIMENSION = 4
VECTORS = [
    ("a", f32(1, 0, 0, 0), {"category": "doc", "parent_category": "root",
                            "timestamp": 1700000000, "tags": ["x", "y"],
                            "nested": {"k": 1.5, "n": None}}),
    ("b", f32(0.9, 0.1, 0, 0), {"category": "doc", "timestamp": 1700000100, "author": "ann"}),
    ("c", f32(0, 1, 0, 0), {"category": "img", "timestamp": 1700090000, "author": "ann"}),
    ("d", f32(0, 0.8, 0.2, 0), {"text": "\u00e9t\u00e9 \u00fc", "timestamp": 1700000050}),
    ("e", f32(0, 0, 0, 1), {"timestamp": 1700500000}),
]
LINK_METADATA = {"why": ["x", 1], "more": {"k": "v", "list": [1.5, None, True]}}
RELATIONSHIPS = [
    ("a", "b", "semantic", 0.9, LINK_METADATA),
    ("b", "c", "causal", 0.5, None),
    ("c", "d", "hierarchical", 0.7, {"depth": 2}),
]
DETECTION = {"enabled": True, "similarity_threshold": 0.3, "min_confidence": 0.1,
             "max_relationships_per_vector": 50,
             "algorithms": ["similarity", "metadata", "temporal", "hierarchical"]}
NEW_EMBEDDING = f32(0.7, 0.7, 0.1, 0)
NEW_METADATA = {"category": "doc", "timestamp": 1700000200, "tags": ["x", {"deep": [1, 2]}],
                "author": "bob", "score": 0.25}
QUERY = f32(1, 0.2, 0, 0)
WIDE_EMBEDDING = f32(1, 2, 3, 4, 5, 6, 7, 8)


class Context:
    """What a case works on: the database, if any, and the values its call needs."""

    def __init__(self, db=None, **values):
        self.db = db
        self.__dict__.update(values)


def filled(detection=False):
    db = quarndb.QuarnDB(DIMENSION)
    for vector_id, embedding, metadata in VECTORS:
        db.add_vector(vector_id, embedding, metadata)
    for source, target, kind, strength, metadata in RELATIONSHIPS:
        db.add_relationship(source, target, kind, strength, metadata)
    if detection:
        db.enable_auto_relationships(DETECTION)
    return db


def plain():
    return Context(filled())


def detecting():
    return Context(filled(detection=True))


def open_dimension():
    return Context(quarndb.QuarnDB())


def import_target():
    return Context(quarndb.QuarnDB(DIMENSION), document=filled().export_data())


def with_search_result():
    return Context(None, result=filled().search(QUERY)[0])


def with_search_params():
    return Context(None, params=quarndb.SearchParams(top_k=3))


def nothing():
    return Context()


NO_EXPANSION = quarndb.SearchParams(top_k=10, include_relationships=False)
TYPED_SEARCH = quarndb.SearchParams(top_k=3, max_hops=3, relationship_types=["semantic", "causal"])

# Every public operation of the module: name, setup, and the call, made from the setup's context
# before failures are armed. Calls are bound methods with their arguments (functools.partial), so
# that no Python frame of the test lies between arming and the module: the interpreter's own
# handling of an exception leaving a frame while memory is out is not what is under test.
CASES = {
    "QuarnDB": (nothing, lambda c: partial(quarndb.QuarnDB, DIMENSION,
                                           {"similarity_threshold": 0.2})),
    "create_database": (nothing, lambda c: partial(quarndb.create_database, DIMENSION)),
    "version": (nothing, lambda c: quarndb.version),
    "create_auto_relationship_config": (nothing, lambda c: partial(
        quarndb.create_auto_relationship_config, enabled=True, similarity_threshold=0.5,
        algorithms=["similarity", "temporal"])),
    "get_algorithm_types": (nothing, lambda c: quarndb.get_algorithm_types),
    "RelationshipType.all": (nothing, lambda c: quarndb.RelationshipType.all),
    "SearchParams": (nothing, lambda c: partial(
        quarndb.SearchParams, top_k=3, include_relationships=True, max_hops=1,
        similarity_threshold=0.1, relationship_weight=0.4,
        relationship_types=["semantic", "causal"])),
    "SearchParams.relationship_types=": (with_search_params, lambda c: partial(
        setattr, c.params, "relationship_types", ["temporal", "associative"])),
    "SearchParams properties": (with_search_params, lambda c: partial(attrgetter(
        "top_k", "include_relationships", "max_hops", "similarity_threshold",
        "relationship_weight", "relationship_types"), c.params)),
    "SearchParams.top_k=": (with_search_params, lambda c: partial(
        setattr, c.params, "top_k", 7)),
    "SearchParams.include_relationships=": (with_search_params, lambda c: partial(
        setattr, c.params, "include_relationships", False)),
    "SearchParams.max_hops=": (with_search_params, lambda c: partial(
        setattr, c.params, "max_hops", 4)),
    "SearchParams.similarity_threshold=": (with_search_params, lambda c: partial(
        setattr, c.params, "similarity_threshold", 0.25)),
    "SearchParams.relationship_weight=": (with_search_params, lambda c: partial(
        setattr, c.params, "relationship_weight", 0.75)),
    "SearchResult properties": (with_search_result, lambda c: partial(attrgetter(
        "vector_id", "similarity_score", "combined_score", "source", "hop_count"), c.result)),
    "dimension": (plain, lambda c: c.db.dimension),
    "vector_count": (plain, lambda c: c.db.vector_count),
    "relationship_count": (plain, lambda c: c.db.relationship_count),
    "is_empty": (plain, lambda c: c.db.is_empty),
    "vector_exists": (plain, lambda c: partial(c.db.vector_exists, "c")),
    "has_vector": (plain, lambda c: partial(c.db.has_vector, "nope")),
    "list_vectors": (plain, lambda c: c.db.list_vectors),
    "get_vector": (plain, lambda c: partial(c.db.get_vector, "a")),
    "add_vector": (plain, lambda c: partial(c.db.add_vector, "n", NEW_EMBEDDING)),
    "add_vector with metadata": (plain, lambda c: partial(
        c.db.add_vector, "n", NEW_EMBEDDING, NEW_METADATA)),
    "add_vector first of an open dimension": (open_dimension, lambda c: partial(
        c.db.add_vector, "n", NEW_EMBEDDING, NEW_METADATA)),
    "add_vector of a wrong dimension": (plain, lambda c: partial(
        c.db.add_vector, "n", f32(1, 2))),
    "add_vector with detection": (detecting, lambda c: partial(
        c.db.add_vector, "n", NEW_EMBEDDING, NEW_METADATA)),
    "add_vector_with_auto_relationships": (detecting, lambda c: partial(
        c.db.add_vector_with_auto_relationships, "n", NEW_EMBEDDING, NEW_METADATA)),
    "add_vector_with_auto_relationships without detection": (detecting, lambda c: partial(
        c.db.add_vector_with_auto_relationships, "n", NEW_EMBEDDING, NEW_METADATA, False)),
    "remove_vector": (plain, lambda c: partial(c.db.remove_vector, "b")),
    "remove_vector with detection": (detecting, lambda c: partial(c.db.remove_vector, "b")),
    "update_vector_metadata": (plain, lambda c: partial(
        c.db.update_vector_metadata, "a", NEW_METADATA)),
    "update_vector_metadata with detection": (detecting, lambda c: partial(
        c.db.update_vector_metadata, "c", NEW_METADATA)),
    "search": (plain, lambda c: partial(c.db.search, QUERY)),
    "search without expansion": (plain, lambda c: partial(c.db.search, QUERY, NO_EXPANSION)),
    "search along chosen types": (plain, lambda c: partial(c.db.search, QUERY, TYPED_SEARCH)),
    "add_relationship": (plain, lambda c: partial(
        c.db.add_relationship, "d", "a", "temporal", 0.3)),
    "add_relationship with metadata": (plain, lambda c: partial(
        c.db.add_relationship, "d", "a", "associative", 0.3, LINK_METADATA)),
    "get_relationships": (plain, lambda c: partial(c.db.get_relationships, "a")),
    "get_relationships of a type": (plain, lambda c: partial(
        c.db.get_relationships, "b", "causal")),
    "list_relationships": (plain, lambda c: partial(c.db.list_relationships, "c")),
    "has_relationship": (plain, lambda c: partial(c.db.has_relationship, "a", "b")),
    "remove_relationship": (plain, lambda c: partial(c.db.remove_relationship, "a", "b")),
    "get_connected_vectors": (plain, lambda c: partial(c.db.get_connected_vectors, "a", 3)),
    "get_connected_vectors of types": (plain, lambda c: partial(
        c.db.get_connected_vectors, "a", 2, ["semantic"])),
    "get_statistics": (plain, lambda c: c.db.get_statistics),
    "export_data": (plain, lambda c: c.db.export_data),
    "import_data": (import_target, lambda c: partial(c.db.import_data, c.document)),
    "is_auto_relationships_enabled": (detecting, lambda c: c.db.is_auto_relationships_enabled),
    "get_auto_relationship_config": (detecting, lambda c: c.db.get_auto_relationship_config),
    "enable_auto_relationships": (plain, lambda c: partial(
        c.db.enable_auto_relationships, DETECTION)),
    "enable_auto_relationships again": (detecting, lambda c: partial(
        c.db.enable_auto_relationships, {**DETECTION, "min_confidence": 0.5})),
    "disable_auto_relationships": (detecting, lambda c: c.db.disable_auto_relationships),
    "detect_relationships_for_vector": (detecting, lambda c: partial(
        c.db.detect_relationships_for_vector, "a")),
    "batch_detect_relationships": (detecting, lambda c: c.db.batch_detect_relationships),
}

# Adds that run detection: running out of memory in detection alone fails only the detection, and
# the vector stays stored without relationships.
DETECTION_MAY_FAIL_ALONE = {"add_vector with detection", "add_vector_with_auto_relationships"}

# Keys whose values differ between two databases built alike: identifiers of relationships and
# times. Outcomes of separate databases are compared without them, and with lists in a fixed
# order, since the order of vectors differs between databases.
VOLATILE_KEYS = {"id", "created_at", "updated_at", "exported_at"}
PAIRS_ONLY = "pairs"


def canonical(value, loose):
    """A comparable, printable form of what a call returned. `loose` leaves out what differs
    between two databases built alike; PAIRS_ONLY also reduces relationships and candidates to
    their ordered pairs, since which analyzer's proposal of a pair is kept depends on the order a
    database holds its vectors in."""
    if isinstance(value, dict):
        if loose == PAIRS_ONLY and "source_id" in value and "target_id" in value:
            return [value["source_id"], value["target_id"]]
        return {k: canonical(v, loose) for k, v in value.items()
                if not (loose and k in VOLATILE_KEYS)}
    if isinstance(value, (list, tuple)):
        items = [canonical(v, loose) for v in value]
        return sorted(items, key=repr) if loose and isinstance(value, list) else items
    if isinstance(value, np.ndarray):
        return ["array", str(value.dtype), value.tolist()]
    if isinstance(value, quarndb.QuarnDB):
        return ["database", value.get_statistics()]
    if isinstance(value, quarndb.SearchResult):
        return ["result", value.vector_id, value.similarity_score, value.combined_score,
                value.source, value.hop_count]
    if isinstance(value, quarndb.SearchParams):
        return ["params", value.top_k, value.include_relationships, value.max_hops,
                value.similarity_threshold, value.relationship_weight,
                value.relationship_types]
    if isinstance(value, float) and value != value:
        return "nan"
    return value


def state(context, loose=False):
    """Everything a database holds, as its reads report it (or what the context holds)."""
    db = context.db
    if db is None:
        params = getattr(context, "params", None)
        return canonical(params, loose) if params is not None else None
    exported = db.export_data()
    del exported["exported_at"]
    exported["relationships"].sort(key=lambda r: (r["source_id"], r["target_id"]))
    return canonical({
        "export": exported,
        "vector_count": db.vector_count(),
        "relationship_count": db.relationship_count(),
        "dimension": db.dimension(),
        "is_empty": db.is_empty(),
        "list_vectors": sorted(db.list_vectors()),
        "statistics": db.get_statistics(),
        "detection": db.get_auto_relationship_config(),
    }, loose)


def differences(before, after, path="", limit=6):
    """Where two canonical forms differ, as short texts."""
    found = []
    if isinstance(before, dict) and isinstance(after, dict):
        for key in sorted(set(before) | set(after), key=str):
            if key not in after:
                found.append(f"{path}{key}: gone")
            elif key not in before:
                found.append(f"{path}{key}: added {json.dumps(after[key], default=str)[:160]}")
            else:
                found += differences(before[key], after[key], f"{path}{key}.", limit)
            if len(found) >= limit:
                break
    elif isinstance(before, list) and isinstance(after, list) and before != after:
        if len(before) == len(after):
            for i, (b, a) in enumerate(zip(before, after)):
                found += differences(b, a, f"{path}{i}.", limit)
                if len(found) >= limit:
                    break
        else:
            gone = [b for b in before if b not in after]
            added = [a for a in after if a not in before]
            found.append(f"{path.rstrip('.')}: {len(before)} items -> {len(after)}; gone "
                         f"{json.dumps(gone, default=str)[:240]}, added "
                         f"{json.dumps(added, default=str)[:240]}")
    elif before != after:
        found.append(f"{path.rstrip('.')}: {json.dumps(before, default=str)[:160]} -> "
                     f"{json.dumps(after, default=str)[:160]}")
    return found[:limit]


def invoke(call, context, nth=None, every_later=False):
    """Calls what `call` makes of `context`, with its `nth` allocation failing (and every later
    one, if asked) unless `nth` is None; 0 counts the allocations without failing any. Returns
    (raised, value). Between arming and disarming nothing is allocated but by the call: the
    outcome goes into a list made beforehand and the flag is one of the two bools."""
    bound = call(context)
    outcome = [None]
    raised = False
    # This frame's object is made now: an exception unwinding into the frame would make it while
    # memory is out.
    sys._getframe()
    if nth is not None:
        injector.arm(nth, every_later)
    try:
        outcome[0] = bound()
    except BaseException as error:  # noqa: B902 - whatever escapes is reported
        raised = True
        outcome[0] = error
    finally:
        injector.disarm()
    if raised:
        # The traceback holds this frame, which holds the error: a cycle that would keep the
        # interpreter's spare MemoryErrors from coming back, and without them it cannot raise
        # one at all once memory is gone.
        outcome[0].__traceback__ = None
    return raised, outcome[0]


def outcome_of(raised, value, loose=True):
    if raised:
        return ["raised", type(value).__name__, str(value)]
    return ["returned", canonical(value, loose)]


def rebuilt_detection(db):
    """Detection on a database rebuilt from `db`'s export with `db`'s settings, and on `db`."""
    config = db.get_auto_relationship_config()
    copy = quarndb.QuarnDB(db.dimension())
    copy.import_data(db.export_data())
    copy.enable_auto_relationships(config)
    return (canonical(db.batch_detect_relationships(), PAIRS_ONLY),
            canonical(copy.batch_detect_relationships(), PAIRS_ONLY))


def another_width_settles(db):
    """Adds "n" with WIDE_EMBEDDING to `db`, which holds no vector and has no dimension, and to
    a new database; returns how the two then differ, if they do."""
    fresh = quarndb.QuarnDB()
    for database in (db, fresh):
        database.add_vector("n", WIDE_EMBEDDING, {"k": 1})
    own, wanted = (state(Context(database), True) for database in (db, fresh))
    if own != wanted:
        return differences(wanted, own)
    copy = quarndb.QuarnDB()
    copy.import_data(db.export_data())
    if state(Context(copy), True) != wanted:
        return "its export does not import to the same content"
    return None


def keeps_working(context):
    """Adds, links, searches and copies the database; returns what went wrong, if anything."""
    db = context.db
    if db is None:
        return None
    held = state(context)["export"]["vectors"]
    width = db.dimension() or DIMENSION
    probe = np.full(width, 0.5, dtype=np.float32)
    db.add_vector("probe", probe, {"category": "doc", "tags": ["t"]})
    ids = sorted(held)
    if ids:
        db.add_relationship(ids[0], "probe", "associative", 0.4, {"k": [1]})
        if not db.has_relationship(ids[0], "probe"):
            return "a relationship added after the failure is not there"
    found = {r.vector_id for r in db.search(probe, quarndb.SearchParams(top_k=100))}
    if "probe" not in found or not set(ids) <= found:
        return f"search after the failure finds {sorted(found)} of {ids} and probe"
    after = state(context)["export"]["vectors"]
    for vector_id, record in held.items():
        if after.get(vector_id) != record:
            return f"vector {vector_id} changed when another was added after the failure"
    copy = quarndb.QuarnDB()
    copy.import_data(db.export_data())
    if sorted(copy.list_vectors()) != sorted(db.list_vectors()):
        return "a copy through export and import does not hold the same vectors"
    db.remove_vector("probe")
    if db.has_vector("probe") or db.vector_count() != len(db.list_vectors()):
        return "removing a vector after the failure left counts and identifiers apart"
    return None


def report(**fields):
    print(json.dumps(fields, default=str), flush=True)


class Walk:
    """One case's setup and call, and what the call gives without failures."""

    def __init__(self, name):
        self.name = name
        self.setup, self.call = CASES[name]
        # Detection's choice among proposals of one pair follows the order of the vectors.
        self.loose = PAIRS_ONLY if self.setup is detecting else True
        context = self.setup()
        raised, value = invoke(self.call, context, 0)
        self.count = injector.counted()
        self.clean = outcome_of(raised, value, self.loose)
        self.clean_after = state(context, self.loose)

    def acceptable(self, before, after):
        """Whether a call that returned left what it leaves without failures; an add whose
        detection alone ran out of memory keeps the vector without relationships, as documented."""
        if after == self.clean_after:
            return True
        if self.name not in DETECTION_MAY_FAIL_ALONE:
            return False
        without = json.loads(json.dumps(self.clean_after))
        without["export"]["relationships"] = before["export"]["relationships"]
        for counts in (without, without["statistics"], without["export"]["statistics"]):
            counts["relationship_count"] = before["relationship_count"]
        return after == without

    def check_point(self, n, mode):
        """Runs the call once with its N-th allocation failing; reports what differs. Returns
        whether a failure was injected at all (the walk ends at the first call that met none)."""
        context = self.setup()
        before = state(context)
        before_loose = state(context, self.loose)
        report(point=n, mode=mode)
        raised, value = invoke(self.call, context, n, mode == "gone")
        injected = injector.failed()

        def fault(kind, detail):
            report(fault=kind, case=self.name, n=n, mode=mode, detail=detail)

        if (raised and not isinstance(value, MemoryError)
                and outcome_of(raised, value, self.loose) != self.clean):
            fault("raised another error", f"{type(value).__name__}: {value}"[:300])
        if raised:
            after = state(context)
            if after != before:
                fault("a call that raised changed the database", differences(before, after))
            if context.db is not None and before["dimension"] is None:
                # A failed first add settles nothing: the same identifier with another width is
                # stored as on a new database.
                problem = another_width_settles(context.db)
                if problem:
                    fault("a failed first add settled something", problem)
                return injected > 0
            # Memory is back: the same call now does what it does without failures.
            raised, value = invoke(self.call, context)
        outcome = outcome_of(raised, value, self.loose)
        if outcome != self.clean:
            fault("the call returns something else", differences(self.clean, outcome))
        elif not self.acceptable(before_loose, state(context, self.loose)):
            fault("the database differs from one the call changed without failures",
                  differences(self.clean_after, state(context, self.loose)))
        if context.db is not None and context.db.get_auto_relationship_config() is not None:
            own, rebuilt = rebuilt_detection(context.db)
            if own != rebuilt:
                fault("detection differs from detection on a database rebuilt from the export",
                      differences({"rebuilt": rebuilt}, {"rebuilt": own}))
        problem = keeps_working(context)
        if problem:
            fault("the database stopped working after memory came back", problem)
        return injected > 0


def points_of(selection, first, count):
    """The N to try: all from `first` on, or a sample that spans a call without failures."""
    if selection == "all":
        return range(first, 1 << 40)
    step = max(1, (count - SAMPLE_FIRST) // SAMPLE_SPACED)
    spaced = range(SAMPLE_FIRST + step, count + 1, step)
    # The last eighth too: there a call builds its result, after it has stored what it stores.
    last = range(max(1, count - max(SAMPLE_FIRST, count // 8)), count + 2)
    wanted = set(range(1, SAMPLE_FIRST + 1)) | set(spaced) | set(last)
    return sorted(n for n in wanted if n >= first)


def main():
    global injector
    name, selection, first, modes = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    injector = Injector(os.environ["QDB_FAILING_MALLOC"])
    # Collections at random points would move the allocations a point counts: they run between
    # points only.
    gc.disable()
    walk = Walk(name)
    report(clean=walk.count)
    for mode in modes:
        tried = 0
        for n in points_of(selection, first, walk.count):
            tried += 1
            gc.collect()
            # The watchdog covers the checks too: a database left looping hangs them.
            faulthandler.dump_traceback_later(POINT_TIMEOUT_SECONDS, exit=True)
            try:
                injected = walk.check_point(n, mode)
            except BaseException as error:  # noqa: B902 - a check that cannot run is a finding
                report(fault="a check raised once memory was back", case=name, n=n, mode=mode,
                       detail=f"{type(error).__name__}: {error}"[:300])
                injected = True
            faulthandler.cancel_dump_traceback_later()
            if not injected:
                break
        report(done=tried, mode=mode)
        first = 1


if __name__ == "__main__":
    main()
