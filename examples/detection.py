"""Automatic relationship detection: store a few documents with categories, tags and timestamps,
let quarndb propose relationships between them, and widen a search along what it found.

Run it with `make demo`, which builds the module first.
"""
from __future__ import annotations

import io
import sys
from typing import TYPE_CHECKING, Any

import numpy as np

import quarndb

if TYPE_CHECKING:
    from quarndb import Candidate  # the type of the dicts detection returns, for type checkers

# The database logs what it does to standard error; line buffering keeps this script's own lines
# in step with the log's.
if isinstance(sys.stdout, io.TextIOWrapper):
    sys.stdout.reconfigure(line_buffering=True)

documents: dict[str, tuple[list[float], dict[str, Any]]] = {
    "rust-ownership": ([0.9, 0.1, 0.0, 0.0], {"category": "programming",
                                              "tags": ["rust", "memory"],
                                              "timestamp": "2024-03-01T09:00:00Z"}),
    "cpp-raii": ([0.8, 0.3, 0.1, 0.0], {"category": "programming", "tags": ["cpp", "memory"],
                                        "timestamp": "2024-03-04 16:00:00"}),
    "rust-async": ([0.2, 0.1, 0.0, 0.9], {"category": "programming", "tags": ["rust", "async"],
                                          "timestamp": "2024-05-20T08:00:00+02:00"}),
    "sourdough": ([0.0, 0.1, 0.9, 0.3], {"category": "cooking",
                                         "tags": ["bread", "fermentation"],
                                         "timestamp": "2024-03-01T10:30:00Z"}),
    "rye-bread": ([0.05, 0.1, 0.85, 0.4], {"category": "cooking", "tags": ["bread", "rye"],
                                           "timestamp": "2024/07/02"}),
}

db = quarndb.QuarnDB(dimension=4)
for vector_id, (values, metadata) in documents.items():
    db.add_vector(vector_id, np.array(values, dtype=np.float32), metadata)

# A configuration dictionary: "enabled" must be set, otherwise the engine proposes nothing.
print("algorithms available:", quarndb.get_algorithm_types())
config = quarndb.create_auto_relationship_config(
    enabled=True, similarity_threshold=0.8, algorithms=["similarity", "metadata", "temporal"])
db.enable_auto_relationships(config)
print("detection configuration:", db.get_auto_relationship_config())


def show(candidates: list[Candidate]) -> None:
    for c in candidates:
        print(f"  {c['source_id']:>15} -> {c['target_id']:<15} {c['relationship_type']:<13}"
              f"by {c['algorithm']:<11} strength {c['strength']:.2f}  score {c['score']:.3f}")


# The documents were stored before detection was on: one batch run relates all of them. When
# two analyzers propose the same ordered pair, only one proposal is kept.
print("\nbatch detection created:")
show(db.batch_detect_relationships())

# From now on every add_vector runs detection for the new vector; this one opts out, and
# detection runs for it on request instead.
db.add_vector_with_auto_relationships(
    "rust-embedded", np.array([0.85, 0.0, 0.1, 0.2], dtype=np.float32),
    {"category": "programming", "tags": ["rust", "memory"], "parent": "rust-ownership"},
    auto_relationships=False)
print("\ndetection for rust-embedded created:")
show(db.detect_relationships_for_vector("rust-embedded"))
print("relationships stored:", db.relationship_count())

# A query close to the Rust ownership text. Only vectors at least 0.95 similar are direct hits;
# the widened search adds the vectors that detection related to them.
query = np.array([1.0, 0.05, 0.0, 0.0], dtype=np.float32)
for include in (False, True):
    params = quarndb.SearchParams(top_k=5, similarity_threshold=0.95,
                                  include_relationships=include)
    print(f"\nsearch, include_relationships={include}:")
    for hit in db.search(query, params):
        print(f"  {hit.vector_id:<15} {hit.source:<13} hops {hit.hop_count}  "
              f"similarity {hit.similarity_score:.3f}  combined {hit.combined_score:.3f}")

db.disable_auto_relationships()
print("\ndetection enabled after disabling:", db.is_auto_relationships_enabled(),
      "- relationships kept:", db.relationship_count())
