"""A small notes application on quarndb: a few thousand notes with embeddings and metadata, links
between them made by hand and by detection, searches with and without widening along those
links, and a backup to a JSON file read back into a second database.

Run it with `make demo`, which builds the module first, or with an installed module:
`RUST_LOG=quarndb=warn python examples/notes.py` (the variable keeps the log to warnings; without
it every stored note writes one info line to standard error).
"""
from __future__ import annotations

import io
import json
import sys
import tempfile
from collections import Counter
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

import quarndb

if TYPE_CHECKING:
    # Types of the dicts the module returns: they exist for type checkers only.
    from quarndb import Candidate, ExportDocument

Embedding = npt.NDArray[np.float32]

DIMENSION = 64
NOTE_COUNT = 3000
# Each topic's notes lie close to the topic's direction and draw their tags from its pool.
TOPICS = {
    "databases": ["indexing", "transactions", "storage", "sql"],
    "cooking": ["bread", "fermentation", "baking", "spices"],
    "travel": ["trains", "maps", "hiking", "packing"],
    "music": ["piano", "harmony", "rhythm", "practice"],
    "gardening": ["soil", "seeds", "pruning", "compost"],
}
FIRST_NOTE_TIME = datetime(2024, 1, 1, 8, 0, tzinfo=timezone.utc)


def unit(values: npt.NDArray[np.float64]) -> Embedding:
    """The float32 embedding quarndb takes: one-dimensional, contiguous, float32."""
    return np.ascontiguousarray(values / np.linalg.norm(values), dtype=np.float32)


def make_notes(rng: np.random.Generator) -> list[tuple[str, Embedding, dict[str, Any]]]:
    """NOTE_COUNT notes: identifier, embedding, metadata (title, category, tags, a time, and for
    every tenth note the earlier note it follows up as "parent")."""
    directions = {topic: rng.normal(size=DIMENSION) for topic in TOPICS}
    notes = []
    for n in range(NOTE_COUNT):
        topic = list(TOPICS)[n % len(TOPICS)]
        note_id = f"note-{n:04d}"
        tags = sorted(rng.choice(TOPICS[topic], size=2, replace=False).tolist())
        written = FIRST_NOTE_TIME + timedelta(minutes=97 * n)
        metadata: dict[str, Any] = {
            "title": f"{topic} note {n}",
            "category": topic,
            "tags": tags,
            "timestamp": written.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "words": int(rng.integers(50, 2000)),
        }
        if n % 10 == 9:
            metadata["parent"] = f"note-{n - 5:04d}"  # the same topic's note written just before
        embedding = unit(directions[topic] + rng.normal(scale=0.5, size=DIMENSION))
        notes.append((note_id, embedding, metadata))
    return notes


def show_hits(title: str, db: quarndb.QuarnDB, query: Embedding,
              params: quarndb.SearchParams) -> list[tuple[str, float]]:
    print(title)
    hits = db.search(query, params)
    for hit in hits:
        print(f"  {hit.vector_id}  {hit.source:<12} hops {hit.hop_count}  "
              f"similarity {hit.similarity_score:.3f}  combined {hit.combined_score:.3f}")
    return [(hit.vector_id, hit.combined_score) for hit in hits]


def summarise(created: list[Candidate]) -> None:
    kinds = Counter((c["algorithm"], c["relationship_type"]) for c in created)
    for (algorithm, relationship_type), count in sorted(kinds.items()):
        print(f"  {algorithm:<11} -> {relationship_type:<12} {count:>6}")


def main() -> None:
    rng = np.random.default_rng(7)
    notes = make_notes(rng)

    # No dimension given: the first note settles it. Embeddings are stored at unit length.
    db = quarndb.QuarnDB()
    for note_id, embedding, metadata in notes:
        db.add_vector(note_id, embedding, metadata)
    print(f"stored {db.vector_count()} notes of dimension {db.dimension()}")

    # Links made by hand: a reading list, in order.
    reading_list = ["note-0000", "note-0005", "note-0010", "note-0015"]
    for earlier, later in zip(reading_list, reading_list[1:]):
        db.add_relationship(earlier, later, quarndb.RelationshipType.CAUSAL, 0.9,
                            {"list": "databases reading"})
    print(f"reading list: {[r['target_id'] for r in db.get_relationships('note-0000')]} "
          f"follows note-0000")

    # Detection. A cosine similarity s links two notes with confidence (s - threshold) /
    # (1 - threshold), kept when it reaches min_confidence: threshold 0.8 and min_confidence 0.3
    # link notes of cosine 0.86 and more. Equal categories and equal tag sets link too, a
    # "parent" links from the parent to its follow-up, and up to 10 links are kept per note.
    config = quarndb.create_auto_relationship_config(
        enabled=True, similarity_threshold=0.8, min_confidence=0.3,
        algorithms=["similarity", "metadata"])
    db.enable_auto_relationships(config)
    created = db.batch_detect_relationships()
    print(f"detection created {len(created)} relationships (algorithm -> type, count):")
    summarise(created)
    follow_up = [c for c in created
                 if (c["source_id"], c["target_id"]) == ("note-0004", "note-0009")
                 and c["algorithm"] == "metadata" and c["relationship_type"] == "hierarchical"]
    print(f"note-0004 -> note-0009 (its follow-up): {len(follow_up) == 1}")

    # A note added later gets its links at once; this one opts out and asks afterwards.
    draft = unit(notes[3][1].astype(np.float64) + rng.normal(scale=0.02, size=DIMENSION))
    db.add_vector_with_auto_relationships(
        "note-draft", draft, {"category": "music", "tags": ["piano", "practice"]},
        auto_relationships=False)
    print(f"note-draft: {len(db.detect_relationships_for_vector('note-draft'))} links")
    db.disable_auto_relationships()

    # Searches: a query near one note. Without widening, only similarity ranks; with it, notes
    # linked to the best hits join the ranking.
    query = unit(notes[0][1].astype(np.float64) + rng.normal(scale=0.02, size=DIMENSION))
    show_hits("\nsearch, similarity only:", db, query,
              quarndb.SearchParams(top_k=5, include_relationships=False))
    widened = quarndb.SearchParams(top_k=8, similarity_threshold=0.9, relationship_weight=0.5,
                                   relationship_types=["causal", "hierarchical"])
    before = show_hits("search, widened along causal and hierarchical links:", db, query, widened)

    # Backup: the export document is JSON-shaped, so json writes and reads it as it is.
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "notes.json"
        document: ExportDocument = db.export_data()
        path.write_text(json.dumps(document))
        print(f"\nexported {len(document['vectors'])} notes and "
              f"{len(document['relationships'])} relationships to {path.name} "
              f"({path.stat().st_size // 1024} KiB)")
        restored = quarndb.QuarnDB()
        restored.import_data(json.loads(path.read_text()))

    # The copy holds the same notes and links (new relationship identifiers and times) and
    # answers the same search the same way.
    assert restored.get_statistics() == db.get_statistics()
    original_note = db.get_vector("note-0042")
    copied_note = restored.get_vector("note-0042")
    assert original_note is not None and copied_note is not None
    assert copied_note["metadata"] == original_note["metadata"]
    assert np.array_equal(copied_note["embedding"], original_note["embedding"])
    after = show_hits("the restored copy, the same search:", restored, query, widened)
    assert after == before
    print(f"restored copy: {restored.get_statistics()}")


if __name__ == "__main__":
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(line_buffering=True)  # in step with the log on standard error
    main()
