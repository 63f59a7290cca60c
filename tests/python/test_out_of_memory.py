"""Running out of memory: a child process whose address space is limited (RLIMIT_AS) grows a
database until a call raises MemoryError, lifts the limit and goes on using the database. Nothing
may crash, and the database must hold exactly what the calls that returned normally stored."""
import os

import pytest

from conftest import run_python

CHILD = """
import resource
import numpy as np
import quarndb

HEADROOM = {headroom} << 20
db = quarndb.QuarnDB(16)
embedding = np.ones(16, dtype=np.float32)
metadata = {{"text": "x" * 1000, "tags": ["a", "b"], "n": 1}}
steps = 400_000
ids = [f"v{{i}}" for i in range(steps)]
# Which steps returned normally, recorded without allocating: step 2k adds vector k, step 2k+1
# links vector k-1 to vector k (and every 16th also replaces vector k's metadata).
done = [False] * steps
db.add_vector(ids[0], embedding, metadata)
done[0] = True
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + HEADROOM, resource.RLIM_INFINITY))
failed_at = None
try:
    for step in range(2, steps):
        k = step >> 1
        if step & 1 == 0:
            db.add_vector(ids[k], embedding, metadata)
            done[step] = True
        else:
            db.add_relationship(ids[k - 1], ids[k], "semantic", 0.5)
            done[step] = True
            if k & 15 == 0:
                db.update_vector_metadata(ids[k], metadata)
except MemoryError:
    failed_at = step
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert failed_at is not None, "the limit was never reached"

vectors = {{ids[s >> 1] for s in range(0, steps, 2) if done[s]}}
links = {{(ids[(s >> 1) - 1], ids[s >> 1]) for s in range(3, steps, 2) if done[s]}}
stats = db.get_statistics()
assert stats["vector_count"] == len(vectors), (stats, len(vectors))
assert stats["relationship_count"] == len(links), (stats, len(links))
exported = db.export_data()
assert set(exported["vectors"]) == vectors
assert {{(r["source_id"], r["target_id"]) for r in exported["relationships"]}} == links
for source, target in links:
    assert db.get_relationships(source)[0]["target_id"] == target

# The database goes on working: adds, a removal, and a copy through export and import.
last = max(vectors, key=lambda i: int(i[1:]))
db.add_vector("after", embedding, metadata)
db.add_relationship(last, "after", "causal", 0.25)
db.remove_relationship(last, "after")
copy = quarndb.QuarnDB(16)
copy.import_data(db.export_data())
assert copy.get_statistics()["vector_count"] == len(vectors) + 1
assert copy.get_statistics()["relationship_count"] == len(links)
print("ok", failed_at)
"""


# A sanitizer's allocator maps shadow memory and ends the process when an allocation fails, so an
# address-space limit tests the sanitizer there, not the database.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", "") or
                    "tsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="sanitizer runtimes cannot run under an address-space limit")
@pytest.mark.parametrize("headroom_mib", [24, 64])
def test_database_holds_what_succeeded_when_memory_runs_out(headroom_mib):
    child = run_python(CHILD.format(headroom=headroom_mib), RUST_LOG="quarndb=warn")
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("ok"), child.stdout + child.stderr[-2000:]


SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "") or "tsan" in os.environ.get("LD_PRELOAD", "")

# A first vector too large for the memory left, under limits from "not even its copy fits" to "it
# fits": each add either stores it or raises MemoryError with the dimension still open, and then a
# vector of another length under the same identifier (so in the same shard) is stored and read
# back as given, and survives an export and an import.
FIRST_ADD = """
import resource
import numpy as np
import quarndb

huge = np.full(10_000_000, 0.5, dtype=np.float32)
small = np.array([1.0, -2.0, 3.0, 0.5], dtype=np.float32)
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
outcomes = []
for headroom_mib in range(0, 120, 4):
    db = quarndb.QuarnDB(None, {"auto_normalize": False})
    resource.setrlimit(resource.RLIMIT_AS, (size + (headroom_mib << 20), resource.RLIM_INFINITY))
    try:
        db.add_vector("first", huge)
        outcome = "stored"
    except MemoryError:
        outcome = "MemoryError"
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    outcomes.append(outcome)
    if outcome == "stored":
        assert db.get_statistics()["dimension"] == huge.size
        continue
    assert db.get_statistics() == {"vector_count": 0, "relationship_count": 0, "dimension": None}
    db.add_vector("first", small)
    assert db.get_statistics()["dimension"] == 4
    assert np.array_equal(db.get_vector("first")["embedding"], small)
    copy = quarndb.QuarnDB(None, {"auto_normalize": False})
    copy.import_data(db.export_data())
    assert np.array_equal(copy.get_vector("first")["embedding"], small)
assert "MemoryError" in outcomes and "stored" in outcomes, outcomes
print("ok")
"""


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes cannot run under an address-space limit")
def test_failed_first_add_leaves_the_dimension_open():
    child = run_python(FIRST_ADD, RUST_LOG="quarndb=warn")
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("ok"), child.stdout + child.stderr[-2000:]


# A thread's first call comes while memory is all but gone: the threads are started first (their
# stacks mapped), then the process's memory is filled to the brim under an address-space limit,
# all but `slack` bytes of it handed back, and one thread makes its first call, an add with
# metadata. Every call returns or raises MemoryError; none may end the process. One arena for all
# threads, so that a thread's own arena cannot serve it beyond the limit.
NEW_THREAD = """
import os
import resource
import threading
import numpy as np
import quarndb

SLACKS = [0, 256, 512, 1024, 1536, 2048, 3072, 4096, 5120, 6144, 8192, 12288, 16384, 32768, 65536]
db = quarndb.QuarnDB(4)
embedding = np.ones(4, dtype=np.float32)
db.add_vector("warm", embedding, {"k": "v"})
outcomes = [None] * len(SLACKS)
calls = []
for i, slack in enumerate(SLACKS):
    wake_r, wake_w = os.pipe()
    done_r, done_w = os.pipe()

    def first_call(i=i, wake_r=wake_r, done_w=done_w, vector_id=f"t{slack}",
                   metadata={"category": "c", "n": slack, "tags": ["a", "b"]}):
        os.read(wake_r, 1)
        try:
            db.add_vector(vector_id, embedding, metadata)
            outcomes[i] = "stored"
        except MemoryError:
            outcomes[i] = "MemoryError"
        os.write(done_w, b"x")

    thread = threading.Thread(target=first_call)
    thread.start()
    calls.append((thread, wake_w, done_r))

with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
for i, slack in enumerate(SLACKS):
    thread, wake_w, done_r = calls[i]
    reserve = bytearray(slack) if slack else None
    filler = []
    size = 1 << 20
    while size >= 16:
        try:
            filler.append(bytearray(size))
        except MemoryError:
            size //= 2
    del reserve
    os.write(wake_w, b"x")
    os.read(done_r, 1)
    filler = None
    thread.join()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert all(outcome in ("stored", "MemoryError") for outcome in outcomes), outcomes
assert outcomes[-1] == "stored", outcomes  # with room to spare the call goes through
stored = {f"t{slack}" for slack, outcome in zip(SLACKS, outcomes) if outcome == "stored"}
assert set(db.list_vectors()) == stored | {"warm"}, (outcomes, db.list_vectors())
print("ok", outcomes)
"""


@pytest.mark.skipif(SANITIZED, reason="sanitizer runtimes cannot run under an address-space limit")
def test_first_call_of_a_thread_when_memory_is_all_but_gone():
    child = run_python(NEW_THREAD, RUST_LOG="quarndb=warn", MALLOC_ARENA_MAX="1")
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.startswith("ok"), child.stdout + child.stderr[-2000:]


# Adding and removing a vector whose metadata holds 256 MiB gives the memory back: the buffers a
# thread keeps for packing metadata are shrunk once a call used far more than usual. Keys in order
# and out of order (which puts the entries in order through a second buffer).
RESIDENT = """
import resource
import numpy as np
import quarndb

def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()

db = quarndb.QuarnDB(4)
embedding = np.ones(4, dtype=np.float32)
db.add_vector("warm", embedding, {"k": "v"})
value = "x" * (256 << 20)
growth = []
for metadata in ({"value": value}, {"z": 1, "value": value}):
    before = resident()
    db.add_vector("large", embedding, metadata)
    db.remove_vector("large")
    growth.append(resident() - before)
print("growth", growth)
assert all(g < 16 << 20 for g in growth), growth
print("ok")
"""


def test_large_metadata_leaves_no_memory_behind():
    child = run_python(RESIDENT, RUST_LOG="quarndb=warn")
    assert child.returncode == 0, child.stdout + child.stderr[-2000:]
    assert "ok" in child.stdout, child.stdout + child.stderr[-2000:]
