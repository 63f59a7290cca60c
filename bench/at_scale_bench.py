"""What a store of 100 000 vectors and more costs from Python, each figure beside what a user would
compare it with, measured in this one process on seeded data (`make bench` runs it). README.md's
"At scale" section quotes these figures.

- Search of 100 000 x 384 and 1 000 000 x 384, top_k 10 without relationships, beside NumPy with OpenBLAS on one
  thread (`X @ q`, argpartition, a sort of the best) over the same unit-length rows.
- Saving 100 000 x 384 with 5-key metadata: `export_data()` then `json.dumps`, beside reading every
  vector back with `get_vector` and writing the embeddings with `np.save` and the metadata with
  `json.dumps`. Seconds (the two taking turns), bytes written, and the peak resident memory the
  saving adds over the filled store (each side in a fresh interpreter of its own).
- Similarity detection in stores of 5 000, 20 000 and 100 000 vectors in clusters of 100 alike
  (cosine about 0.92, above the default's 0.85): links per vector and seconds per vector at
  `max_analysis_candidates` 1 000 (the default) and, at 100 000, at 100 000, beside NumPy scoring
  the same number of rows.

Every time is the median of several repetitions, printed with the spread (min-max).

Usage: bench/at_scale_bench.py BUILD_DIR
"""

import gc
import io
import json
import sys
import time

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import (figure_in_fresh_process, report, rss_bytes, spread, timed_together,
                         touch_memory)
from detection_keys_memory_bench import metadata_columns, metadata_row

import numpy as np
import quarndb

DIMENSION = 384
TOP_K = 10
SAVED = 100_000
CLUSTER = 100
SAMPLE = 100  # vectors detection runs for, per figure


def unit_rows(count, seed):
    X = np.random.default_rng(seed).standard_normal((count, DIMENSION), dtype=np.float32)
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    return X


# -- search ----------------------------------------------------------------------------------------

def search_figures(count):
    U = unit_rows(count, 41)
    db = quarndb.QuarnDB(DIMENSION)
    for i in range(count):
        db.add_vector(f"v{i}", U[i])
    q = np.random.default_rng(42).standard_normal(DIMENSION, dtype=np.float32)
    params = quarndb.SearchParams(top_k=TOP_K, include_relationships=False)

    def numpy_top_k():
        scores = U @ q
        best = np.argpartition(-scores, TOP_K)[:TOP_K]
        return best[np.argsort(-scores[best], kind="stable")]

    search, blas = timed_together([lambda: db.search(q, params), numpy_top_k], repeats=9)
    report(f"search {count} x {DIMENSION}, top_k {TOP_K}", search, "NumPy/OpenBLAS 1 thr", blas)


# -- saving ----------------------------------------------------------------------------------------

def filled_store():
    X, columns = unit_rows(SAVED, 43), metadata_columns(SAVED)
    db = quarndb.QuarnDB(DIMENSION)
    for i in range(SAVED):
        db.add_vector(f"v{i}", X[i], metadata_row(columns, i))
    return db


def export_as_json(db):
    return json.dumps(db.export_data()).encode()


def vectors_as_npy_and_json(db):
    """Every vector read back one by one: the embeddings into one .npy, the identifiers and
    metadata into one JSON text."""
    ids = db.list_vectors()
    matrix = np.empty((len(ids), db.dimension()), dtype=np.float32)
    metadata = []
    for row, vector_id in enumerate(ids):
        vector = db.get_vector(vector_id)
        matrix[row] = vector["embedding"]
        metadata.append(vector["metadata"])
    npy = io.BytesIO()
    np.save(npy, matrix)
    return npy.getvalue() + json.dumps({"ids": ids, "metadata": metadata}).encode()


SAVES = {"export": export_as_json, "peer": vectors_as_npy_and_json}


def peak_of_saving(side):
    """The peak resident memory the saving adds over the filled store, in this process."""
    db = filled_store()
    gc.collect()
    before = rss_bytes()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # resets the peak resident size the kernel reports
    saved = SAVES[side](db)
    del saved
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    return peak_kib * 1024 - before


def saving_figures():
    db = filled_store()
    sizes = {side: len(save(db)) for side, save in SAVES.items()}
    gc.collect()
    export, peer = timed_together([lambda: export_as_json(db), lambda: vectors_as_npy_and_json(db)],
                                  repeats=3)
    del db
    gc.collect()
    label = f"save {SAVED} x {DIMENSION}, 5-key metadata"
    report(label + ", time", export, "get_vector, .npy + JSON", peer)
    print(f"{label + ', bytes':<44} {sizes['export'] / 2**30:7.2f} GiB (export_data + json.dumps)"
          f"   {sizes['peer'] / 2**30:7.2f} GiB (.npy + JSON)   "
          f"ratio {sizes['export'] / sizes['peer']:5.2f}", flush=True)
    peaks = {side: [] for side in SAVES}
    for _ in range(3):
        for side in SAVES:
            peaks[side].append(figure_in_fresh_process(__file__, side) / 2**30)
    ours, theirs = spread(peaks["export"]), spread(peaks["peer"])
    print(f"{label + ', peak memory added':<44} {ours[0]:7.2f} GiB [{ours[1]:.2f} - {ours[2]:.2f}]"
          f"   .npy + JSON {theirs[0]:7.2f} GiB [{theirs[1]:.2f} - {theirs[2]:.2f}]   "
          f"ratio {ours[0] / theirs[0]:5.2f}", flush=True)


# -- similarity detection --------------------------------------------------------------------------

def clustered_rows(count, seed):
    """`count` rows in clusters of CLUSTER: each a cluster's centre plus noise of a third of its
    size, so that two rows of one cluster have a cosine of about 0.92 and of two clusters about 0."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((count // CLUSTER, DIMENSION), dtype=np.float32)
    X = np.repeat(centres, CLUSTER, axis=0)
    X += 0.3 * rng.standard_normal(X.shape, dtype=np.float32)
    X /= np.linalg.norm(X, axis=1, keepdims=True)
    return X


def detection_figures(count, candidates, sample_seed):
    X = clustered_rows(count, 44)
    db = quarndb.QuarnDB(DIMENSION)
    for i in range(count):
        db.add_vector(f"v{i}", X[i])
    sample = np.random.default_rng(sample_seed).choice(count, size=2 * SAMPLE, replace=False)
    for examined in candidates:
        db.enable_auto_relationships({"enabled": True, "algorithms": ["similarity"],
                                      "max_analysis_candidates": examined})
        rows = X[:min(examined, count)]
        links, ours, theirs = [], [], []
        for i in sample[:SAMPLE] if examined == candidates[0] else sample[SAMPLE:]:
            start = time.perf_counter()
            links.append(len(db.detect_relationships_for_vector(f"v{i}")))
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            scores = rows @ X[i]
            np.flatnonzero(scores >= 0.85)
            theirs.append(time.perf_counter() - start)
        label = f"similarity detection, {count} stored, examines {min(examined, count - 1)}"
        report(label, spread(ours), f"NumPy scan of {len(rows)} rows", spread(theirs))
        print(f"{'  links per vector':<44} {np.mean(links):7.2f}", flush=True)
    del db
    gc.collect()


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--side":
        print(peak_of_saving(sys.argv[3]))
        return
    touch_memory()
    for count in (100_000, 1_000_000):
        search_figures(count)
        gc.collect()
    saving_figures()
    for count in (5_000, 20_000):
        detection_figures(count, [1000], count)
    detection_figures(100_000, [1000, 100_000], 100_000)


if __name__ == "__main__":
    main()
