"""A first tour of quarndb: build a database, store a few vectors with metadata, read them back,
list, count and remove them; relate them, search, and copy the whole database by export and import.

Run it with `make demo`, which builds the module first.
"""
import io
import sys
from typing import Any

import numpy as np

import quarndb

# The database logs what it does to standard error (info level and above; RUST_LOG changes that).
# Line buffering keeps this script's own lines in step with the log's.
if isinstance(sys.stdout, io.TextIOWrapper):
    sys.stdout.reconfigure(line_buffering=True)


def show(title: str, value: object) -> None:
    print(f"{title:<32} {value}")


print(f"quarndb {quarndb.version()}: {quarndb.DESCRIPTION}\n")

# A database for 4-dimensional embeddings. Vectors are scaled to unit length when stored unless
# the configuration says otherwise.
db = quarndb.QuarnDB(dimension=4, config={"auto_normalize": True})
show("new database, dimension:", db.dimension())
show("is empty:", db.is_empty())

documents: dict[str, tuple[list[float], dict[str, Any]]] = {
    "doc-rust": ([0.9, 0.1, 0.0, 0.0], {"title": "Ownership in Rust", "tags": ["rust", "memory"]}),
    "doc-cpp": ([0.8, 0.2, 0.1, 0.0], {"title": "RAII in C++", "tags": ["cpp", "memory"],
                                       "year": 2024}),
    "doc-bread": ([0.0, 0.1, 0.9, 0.3], {"title": "Sourdough basics", "rating": 4.5}),
}
for vector_id, (values, metadata) in documents.items():
    db.add_vector(vector_id, np.array(values, dtype=np.float32), metadata)
    print(f"added {vector_id!r} with metadata {metadata}")

print()
show("vector count:", db.vector_count())
show("stored identifiers:", sorted(db.list_vectors()))

vector = db.get_vector("doc-cpp")  # None when no vector has this identifier
assert vector is not None
show("doc-cpp embedding (unit length):", np.round(vector["embedding"], 3))
show("doc-cpp metadata:", vector["metadata"])
show("doc-cpp created at:", vector["created_at"])

db.update_vector_metadata("doc-cpp", {"title": "RAII in C++", "reviewed": True})
updated = db.get_vector("doc-cpp")
assert updated is not None
show("doc-cpp metadata after update:", updated["metadata"])

# Mistakes come back as ordinary Python exceptions.
try:
    db.add_vector("doc-short", np.array([1.0, 2.0], dtype=np.float32))
except RuntimeError as error:
    show("adding a 2-dimensional vector:", error)
try:
    db.add_vector("doc-rust", np.ones(4, dtype=np.float32))
except RuntimeError as error:
    show("adding doc-rust again:", error)

db.remove_vector("doc-bread")
show("after removing doc-bread:", sorted(db.list_vectors()))
show("doc-bread exists:", db.vector_exists("doc-bread"))
show("vector count:", db.vector_count())

print("\n-- relationships: directed, typed, with a strength in [0, 1]")
db.add_vector("doc-zig", np.array([0.7, 0.3, 0.0, 0.1], dtype=np.float32), {"title": "Zig"})
db.add_relationship("doc-rust", "doc-cpp", quarndb.RelationshipType.SEMANTIC, 0.9)
db.add_relationship("doc-cpp", "doc-zig", "Causal")  # type names ignore case; strength 0.8
for relationship in db.get_relationships("doc-rust"):
    show("doc-rust relates to:", f"{relationship['target_id']} ({relationship['relationship_type']}"
         f", strength {relationship['strength']:.2f})")
show("doc-cpp -> doc-rust exists:", db.has_relationship("doc-cpp", "doc-rust"))
show("reached from doc-rust:",
     [(vector["id"], hops) for vector, hops in db.get_connected_vectors("doc-rust", max_hops=2)])

print("\n-- search: cosine similarity, widened along relationships")
query = np.array([1.0, 0.0, 0.0, 0.0], dtype=np.float32)
params = quarndb.SearchParams(top_k=3, relationship_weight=0.5)
for include in [True, False]:
    params.include_relationships = include
    print(f"include_relationships={include}:")
    for result in db.search(query, params):
        print(f"  {result.vector_id:<9} similarity {result.similarity_score:.3f}  combined "
              f"{result.combined_score:.3f}  {result.source}, {result.hop_count} hop(s)")

print("\n-- statistics, export and import")
show("statistics:", db.get_statistics())
document = db.export_data()  # one dict: exported_at, relationships, statistics, vectors, version
copy = quarndb.QuarnDB()
copy.import_data(document)  # same vectors and relationships; new timestamps and relationship ids
show("the copy's statistics:", copy.get_statistics())
show("the copy's doc-cpp relates to:", [r["target_id"] for r in copy.get_relationships("doc-cpp")])
