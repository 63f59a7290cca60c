"""Leak soak: long runs of add/remove, relationship churn and export/import cycles must not grow
the process's resident memory by 1 MiB or more after warm-up, and a relationship store filled and
emptied again must give most of its memory back. Run by `make soak`; too slow for every test run.

Each reading is taken after a garbage collection and malloc_trim(0): memory the program freed but
the allocator still keeps (free blocks among live ones, left by the phases before) is not a leak,
and how much of it the allocator keeps depends on the heap's history, not on what the database
holds."""
import ctypes
import gc
import os
import sys

import numpy as np

import quarndb

LIMIT = 1 << 20
# The share of what adding relationships grew the process by that removing them all gives back.
GIVE_BACK = 0.8


LIBC = ctypes.CDLL("libc.so.6")


def resident_bytes():
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure(name, cycle, warmup, cycles):
    for i in range(warmup):
        cycle(i)
    gc.collect()
    before = resident_bytes()
    for i in range(cycles):
        cycle(i)
    gc.collect()
    growth = resident_bytes() - before
    print(f"{name}: {cycles} cycles, resident memory grew by {growth} bytes")
    return growth < LIMIT


def gives_back(count):
    """Adds `count` relationships along a chain of vectors, removes them all, and reports whether
    resident memory fell back by GIVE_BACK of what the adds grew it by."""
    db = quarndb.QuarnDB(4)
    ids = [f"r{i}" for i in range(count + 1)]
    embedding = np.ones(4, dtype=np.float32)
    for vector_id in ids:
        db.add_vector(vector_id, embedding)
    gc.collect()
    before = resident_bytes()
    for i in range(count):
        db.add_relationship(ids[i], ids[i + 1], "semantic", 0.5)
    gc.collect()
    peak = resident_bytes()
    for i in range(count):
        db.remove_relationship(ids[i], ids[i + 1])
    gc.collect()
    after = resident_bytes()
    share = (peak - after) / (peak - before)
    print(f"{count} relationships added and removed: resident memory grew by {peak - before} "
          f"bytes and gave back {peak - after} ({share:.0%})")
    return share >= GIVE_BACK


def main():
    db = quarndb.QuarnDB(64)
    embedding = np.random.default_rng(1).standard_normal(64).astype(np.float32)

    def add_remove(i):
        db.add_vector("v", embedding, {"i": i, "tags": ["a", "b"]})
        db.remove_vector("v")

    churn = quarndb.QuarnDB(64)

    def relationship_churn(i):
        # Identifiers that never come back: what each one leaves behind adds up.
        a, b = f"a{i}", f"b{i}"
        churn.add_vector(a, embedding)
        churn.add_vector(b, embedding)
        churn.add_relationship(a, b, "semantic", 0.5)
        churn.remove_relationship(a, b)
        churn.remove_vector(a)
        churn.remove_vector(b)

    source = quarndb.QuarnDB(64)
    for i in range(50):
        source.add_vector(f"v{i}", embedding, {"i": i})
    for i in range(49):
        source.add_relationship(f"v{i}", f"v{i + 1}", "semantic", 0.5, {"n": i})

    def export_import(_):
        copy = quarndb.QuarnDB(64)
        copy.import_data(source.export_data())

    ok = measure("add/remove", add_remove, 10_000, 100_000)
    ok &= measure("relationship churn", relationship_churn, 20_000, 200_000)
    ok &= measure("export/import", export_import, 100, 1_000)
    ok &= gives_back(500_000)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
