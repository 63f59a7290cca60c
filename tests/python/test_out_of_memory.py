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
