"""Batch detection with one analyzer at a time, beside a plain NumPy/dict program that applies the
same rules to the same vectors in the same store order, in this one process on the same seeded data
(`make bench` runs it).

For N = 2 000 and 8 000 vectors: metadata (20 categories, 3 of 50 tags each, a parent for one
vector in ten), temporal (RFC 3339 times spread over a year, the default one-day window) and
hierarchical (category paths "a/b/c" of one to three pieces); similarity is timed alone (its sums
cannot be matched bit for bit by BLAS). The database side is `batch_detect_relationships()` on a
fresh database holding the vectors (storing what it proposes included); the peer builds hash maps
of key -> positions in store order (sorted times and a binary search for the window), visits only
the matches and ranks them with NumPy. Each line says whether both lists are identical, field for
field, in order. Figures are medians of the runs, the two sides taking turns, with their spread.

Each side's time divided by the relationships its list holds is its cost per relationship; its
growth from 2 000 to 8 000 shows whether the time follows what is found (a growth near 1) or the
pairs the store could hold (more matches are found per vector as N grows, so the plain growth
alone cannot tell the two apart).

Usage: bench/detection_algorithms_bench.py BUILD_DIR
"""

import time
from datetime import datetime, timezone

# Before NumPy and quarndb: bench_setup sets the environment they read when they load.
from bench_setup import fmt, spread, touch_memory

import numpy as np
import quarndb

RUNS = 5
F = np.float32
LIMIT = 10  # max_relationships_per_vector
MIN_CONFIDENCE = F(0.5)
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
PER_RELATIONSHIP_GROWTH_GOAL = 1.30


def metadata_data(n, rng, categories=20):
    out = []
    for i in range(n):
        m = {"category": f"c{int(rng.integers(0, categories))}",
             "tags": [f"t{int(t)}" for t in rng.choice(50, 3, replace=False)]}
        if i > 0 and rng.random() < 0.1:
            m["parent"] = f"v{int(rng.integers(0, i))}"
        out.append(m)
    return out


def temporal_data(n, rng):
    start = 1_704_067_200  # 2024-01-01
    out = []
    for _ in range(n):
        second = start + int(rng.integers(0, 365 * 86400))
        text = datetime.fromtimestamp(second, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        out.append({"timestamp": text})
    return out


def hierarchical_data(n, rng):
    out = []
    for _ in range(n):
        depth = int(rng.integers(1, 4))
        pieces = [f"{'abcde'[int(rng.integers(0, 5))]}{level}" for level in range(depth)]
        out.append({"category_path": "/".join(pieces)})
    return out


# ---- The peer: the rules of each analyzer and of the engine, over keys grouped in dicts. ----

def engine_pass(per_vector_lists):
    """The engine's steps after the analyzer: confidence filter, repeated pairs dropped, ranked by
    score, cut; then the batch's merge: filter, first of each pair kept, ranked by score."""
    combined = []
    for found in per_vector_lists:
        seen = set()
        kept = []
        for c in found:
            if c[4] >= MIN_CONFIDENCE and (c[0], c[1]) not in seen:
                seen.add((c[0], c[1]))
                kept.append(c)
        kept.sort(key=lambda c: -c[6])
        combined.extend(kept[:LIMIT])
    seen = set()
    merged = []
    for c in combined:
        if (c[0], c[1]) not in seen:
            seen.add((c[0], c[1]))
            merged.append(c)
    merged.sort(key=lambda c: -c[6])
    return merged


def cut_ranked(key, tiebreak):
    """Indexes of the first LIMIT entries by key (highest first), entering order among equals."""
    order = np.lexsort((tiebreak, -key))
    return order[:LIMIT]


def peer_metadata(ids, metas):
    n = len(ids)
    position = {v: i for i, v in enumerate(ids)}
    by_category, by_tag = {}, {}
    tag_sizes = np.zeros(n, dtype=np.int64)
    for i, m in enumerate(metas):
        by_category.setdefault(m["category"], []).append(i)
        tags = set(m["tags"])
        tag_sizes[i] = len(tags)
        for t in tags:
            by_tag.setdefault(t, []).append(i)
    by_category = {k: np.array(v) for k, v in by_category.items()}
    by_tag = {k: np.array(v) for k, v in by_tag.items()}
    cs = F(0.8)
    category_score = (cs * F(0.4) + cs * F(0.6)) * F(0.8)
    lists = []
    for i, m in enumerate(metas):
        me = ids[i]
        cats = by_category[m["category"]]
        cats = cats[cats != i]
        tags = set(m["tags"])
        hits, shared = np.unique(np.concatenate([by_tag[t] for t in tags]), return_counts=True)
        keep = hits != i
        hits, shared = hits[keep], shared[keep]
        overlap = shared.astype(F) / (tag_sizes[i] + tag_sizes[hits] - shared).astype(F)
        confident = overlap >= MIN_CONFIDENCE
        hits, overlap = hits[confident], overlap[confident]
        weighted = np.minimum(overlap * F(0.6), F(1.0))
        tag_scores = (overlap * F(0.4) + weighted * F(0.6)) * F(0.8)
        parents = [position[p] for p in (m.get("parent"), m["category"]) if p in position]
        # Every proposal: (position, rule, score); the rule orders the proposals of one vector.
        pos = np.concatenate([cats, hits, np.array(parents, dtype=np.int64)])
        rule = np.concatenate([np.zeros(len(cats)), np.ones(len(hits)), np.full(len(parents), 2)])
        scores = np.concatenate([np.full(len(cats), category_score), tag_scores,
                                 np.full(len(parents), F(0.736))]).astype(F)
        best = cut_ranked(scores, pos * 4 + rule)
        found = []
        for b in best:
            j, r = int(pos[b]), rule[b]
            if r == 0:
                found.append((me, ids[j], "hierarchical", cs, cs, "metadata", category_score))
            elif r == 1:
                k = np.searchsorted(hits, j)
                found.append((me, ids[j], "associative", weighted[k], overlap[k], "metadata",
                              tag_scores[k]))
            else:
                found.append((ids[j], me, "hierarchical", F(0.9), F(0.95), "metadata", F(0.736)))
        lists.append(found)
    return engine_pass(lists)


def peer_temporal(ids, metas, window=86400):
    times = np.array([int((datetime.strptime(m["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
                           .replace(tzinfo=timezone.utc) - EPOCH).total_seconds()) * 10**9
                      for m in metas], dtype=np.int64)
    order = np.argsort(times, kind="stable")
    sorted_times = times[order]
    reach = (window + 1) * 10**9
    lists = []
    for i in range(len(ids)):
        lo = np.searchsorted(sorted_times, times[i] - reach, "right")
        hi = np.searchsorted(sorted_times, times[i] + reach, "left")
        near = np.sort(order[lo:hi])
        near = near[near != i]
        distance = np.abs(times[i] - times[near]) // 10**9
        near, distance = near[distance <= window], distance[distance <= window]
        closeness = F(1.0) - distance.astype(F) / F(window)
        strength = closeness * F(0.7)
        scores = (closeness * F(0.4) + strength * F(0.6)) * F(0.7)
        best = cut_ranked(strength, near)
        lists.append([(ids[i], ids[near[b]], "temporal", np.clip(strength[b], 0, 1),
                       np.clip(closeness[b], 0, 1), "temporal", scores[b]) for b in best])
    return engine_pass(lists)


def peer_hierarchical(ids, metas):
    paths = [m["category_path"].split("/") for m in metas]
    codes = {}
    depth = max(len(p) for p in paths)
    table = np.full((len(paths), depth), -1, dtype=np.int64)
    for i, p in enumerate(paths):
        table[i, :len(p)] = [codes.setdefault(piece, len(codes)) for piece in p]
    lengths = np.array([len(p) for p in paths], dtype=np.int64)
    by_head = {}
    for i in range(len(paths)):
        by_head.setdefault(table[i, 0], []).append(i)
    by_head = {k: np.array(v) for k, v in by_head.items()}
    lists = []
    for i in range(len(paths)):
        near = by_head[table[i, 0]]
        near = near[near != i]
        same = (table[near] == table[i]) & (table[i] != -1)
        common = np.cumprod(same, axis=1).sum(axis=1)
        d = lengths[i] - lengths[near]
        share = common.astype(F) / np.maximum(lengths[i], lengths[near]).astype(F)
        penalty = np.minimum(F(0.1) * np.abs(d).astype(F), F(0.5))
        rank = np.maximum(share - penalty, F(0.1))
        keep = share >= MIN_CONFIDENCE
        near, d, share, rank = near[keep], d[keep], share[keep], rank[keep]
        scores = (share * F(0.4) + rank * F(0.6)) * F(0.85)
        best = cut_ranked(scores, near)
        found = []
        for b in best:
            j = ids[near[b]]
            source, target = (j, ids[i]) if d[b] > 0 else (ids[i], j)
            found.append((source, target, "semantic" if d[b] == 0 else "hierarchical",
                          np.minimum(rank[b], F(1)), np.minimum(share[b], F(1)), "hierarchical",
                          scores[b]))
        lists.append(found)
    return engine_pass(lists)


# ---- The database side. ----

def loaded(n, metas, dimension, seed):
    db = quarndb.QuarnDB(dimension)
    X = np.random.default_rng(seed).standard_normal((n, dimension), dtype=np.float32)
    for i in range(n):
        db.add_vector(f"v{i}", X[i], metas[i])
    return db


def as_rows(candidates):
    return [(c["source_id"], c["target_id"], c["relationship_type"], c["strength"],
             c["confidence"], c["algorithm"], c["score"]) for c in candidates]


def peer_rows(found):
    return [(s, t, k, float(a), float(b), alg, float(c)) for s, t, k, a, b, alg, c in found]


def per_relationship(times, counts):
    """Median and spread of each run's time per relationship of its list (the count may differ by
    one or two from run to run: each database hashes with keys of its own, so the store order
    differs); None when a list is empty (the similarity analyzer relates none of these random
    embeddings at the default threshold)."""
    if not all(counts):
        return None
    return spread([t / c for t, c in zip(times, counts)])


def per_relationship_text(figure):
    if figure is None:
        return "    n/a (none found)"
    return f"{fmt(figure[0])} [{fmt(figure[1])} - {fmt(figure[2])}]"


def per_relationship_growth(figures):
    if figures[2000] is None or figures[8000] is None:
        return None
    return figures[8000][0] / figures[2000][0]


def measure(name, make_metadata, peer, dimension):
    figures = {}
    ours_per, theirs_per = {}, {}
    for n in (2000, 8000):
        metas = make_metadata(n, np.random.default_rng(n))
        config = {"enabled": True, "algorithms": [name]}
        ours, theirs = [], []
        ours_found, theirs_found = [], []
        identical = None
        for _ in range(RUNS):
            db = loaded(n, metas, dimension, n)
            db.enable_auto_relationships(config)
            ids = db.list_vectors()
            store_metas = [metas[int(v[1:])] for v in ids]
            start = time.perf_counter()
            found = db.batch_detect_relationships()
            ours.append(time.perf_counter() - start)
            ours_found.append(len(found))
            if peer is not None:
                start = time.perf_counter()
                expected = peer(ids, store_metas)
                theirs.append(time.perf_counter() - start)
                theirs_found.append(len(expected))
                if identical is None:
                    identical = as_rows(found) == peer_rows(expected)
            del db
        o = spread(ours)
        figures[n] = o[0]
        line = f"  {name:12s} N={n:5d}  quarndb {o[0]:7.3f} s [{o[1]:.3f} - {o[2]:.3f}]"
        if peer is not None:
            t = spread(theirs)
            line += (f"   peer {t[0]:7.3f} s [{t[1]:.3f} - {t[2]:.3f}]   ratio {o[0] / t[0]:5.2f}"
                     f"   lists identical: {'yes' if identical else 'NO'}  ({len(found)} found)")
        else:
            line += f"   ({len(found)} found)"
        print(line, flush=True)
        ours_per[n] = per_relationship(ours, ours_found)
        line = (f"  {name:12s} N={n:5d}  per relationship  quarndb "
                f"{per_relationship_text(ours_per[n])}")
        if peer is not None:
            theirs_per[n] = per_relationship(theirs, theirs_found)
            line += f"   peer {per_relationship_text(theirs_per[n])}"
        print(line, flush=True)
    growth = figures[8000] / figures[2000]
    print(f"  {name:12s} growth 2 000 -> 8 000: {growth:5.2f}", flush=True)
    ours_growth = per_relationship_growth(ours_per)
    if ours_growth is None:
        line = (f"  {name:12s} per-relationship growth 2 000 -> 8 000: quarndb   n/a "
                f"(goal <= {PER_RELATIONSHIP_GROWTH_GOAL:.2f}: n/a, none found)")
    else:
        verdict = "met" if ours_growth <= PER_RELATIONSHIP_GROWTH_GOAL else "MISSED"
        line = (f"  {name:12s} per-relationship growth 2 000 -> 8 000: quarndb {ours_growth:5.2f} "
                f"(goal <= {PER_RELATIONSHIP_GROWTH_GOAL:.2f}: {verdict})")
    if peer is not None:
        theirs_growth = per_relationship_growth(theirs_per)
        line += "   peer   n/a" if theirs_growth is None else f"   peer {theirs_growth:5.2f}"
    print(line, flush=True)


def main():
    touch_memory()
    print("batch detection, one analyzer at a time, beside a NumPy/dict peer "
          "(goals for metadata and temporal: ratio <= 1.5 at 8 000, growth <= 6)")
    measure("metadata", metadata_data, peer_metadata, 16)
    measure("temporal", temporal_data, peer_temporal, 16)
    measure("hierarchical", hierarchical_data, peer_hierarchical, 16)
    measure("similarity", metadata_data, None, 384)


if __name__ == "__main__":
    main()
