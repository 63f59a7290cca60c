// QuarnDB::export_snapshot, export_data, import_data and import_document: the facade's side of the
// export document. The document itself is built in export_document.cpp and read in
// import_document.cpp; here the stores are copied from and inserted into.
#include <algorithm>
#include <new>
#include <span>
#include <vector>

#include "core/database.hpp"
#include "core/export_document.hpp"
#include "core/import_document.hpp"
#include "core/logging/log.hpp"
#include "core/logging/log_targets.hpp"

namespace quarndb {
namespace {

using logging::Level;

// import_relationships adds every parsed relationship in document order through the relationship
// store, which does not ask whether the two vectors exist. The first error ends the import.
// `added` counts the relationships stored, whose identifiers stay in `relationships`.
Status import_relationships(RelationshipStorage& store,
                            std::vector<ImportedRelationship>& relationships, size_t& added) {
  for (ImportedRelationship& r : relationships) {
    QDB_TRY(store.add_relationship_record(r.source_id, r.target_id, r.relationship_type,
                                          r.strength, std::move(r.metadata)));
    ++added;
  }
  return {};
}

}  // namespace

ExportSnapshot QuarnDB::export_snapshot() const {
  // Read under the stores' locks, shard by shard and then under the graph's read lock; the
  // metadata is shared with the store, the embeddings copied into one array.
  ExportSnapshot snapshot;
  snapshot.vectors.reserve(vector_storage_->vector_count());
  snapshot.embeddings.reserve(vector_storage_->vector_count() *
                              vector_storage_->dimension().value_or(0));
  vector_storage_->for_each_vector([&](const StoredVector& vector) {
    const std::span<const float> embedding = vector.embedding();
    snapshot.vectors.push_back(SerializableQuarnVector{vector.id(), vector.metadata_record(),
                                                       vector.created_at(), vector.updated_at(),
                                                       snapshot.embeddings.size(),
                                                       embedding.size()});
    snapshot.embeddings.insert(snapshot.embeddings.end(), embedding.begin(), embedding.end());
  });
  // The vectors come in the store's order; the document lists them by identifier.
  std::sort(snapshot.vectors.begin(), snapshot.vectors.end(),
            [](const SerializableQuarnVector& a, const SerializableQuarnVector& b) {
              return a.id < b.id;
            });
  snapshot.relationships.reserve(relationship_storage_->relationship_count());
  relationship_storage_->for_each_relationship(
      [&](const RelationshipRef& r) { snapshot.relationships.push_back(r.copy()); });
  snapshot.exported_at = now();
  const DatabaseStatistics stats = get_statistics();
  snapshot.statistics = {stats.dimension, stats.vector_count, stats.relationship_count};
  return snapshot;
}

Result<JsonValue> QuarnDB::export_data() const { return build_export_document(export_snapshot()); }

Status QuarnDB::import_data(JsonValue data) const {
  // Both sections are read completely before the first insertion, so a malformed document
  // changes nothing.
  QDB_TRY_ASSIGN(ImportDocument document, read_import_document(std::move(data)));
  return import_document(std::move(document));
}

Status QuarnDB::import_document(ImportDocument document) const {
  // Every parsed vector goes to the vector store itself (store_hashed), so the store applies all
  // its rules while the facade's detection and per-add log lines stay out of an import. The first
  // error ends the import with what came before it kept; an import that runs out of memory takes
  // back what it added, newest first, so that every list and every shard's row order is as
  // before (removals allocate nothing).
  size_t vectors_added = 0;
  size_t relationships_added = 0;
  try {
    for (ImportedVector& vector : document.vectors) {
      QDB_TRY(store_hashed(vector_storage_->hashed(vector.id).hash, vector.id,
                           std::move(vector.embedding), std::move(vector.metadata)));
      ++vectors_added;
    }
    QDB_TRY(import_relationships(*relationship_storage_, document.relationships,
                                 relationships_added));
  } catch (const std::bad_alloc&) {
    while (relationships_added > 0) {
      const ImportedRelationship& r = document.relationships[--relationships_added];
      (void)relationship_storage_->remove_relationship(r.source_id, r.target_id);
    }
    while (vectors_added > 0) (void)unstore_vector(document.vectors[--vectors_added].id);
    throw;
  }
  QDB_LOG(Level::Info, logging::kDatabaseTarget, "Imported {} vectors and {} relationships",
          vector_storage_->vector_count(), relationship_storage_->relationship_count());
  return {};
}

}  // namespace quarndb
