// Any text: import must not crash or leak; a document it accepts must export and re-import to the
// same content (identifiers, embeddings, metadata, types, strengths, relationship order).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/database.hpp"

namespace {

std::shared_ptr<quarndb::QuarnDB> new_database() {
  quarndb::DatabaseConfig config;
  config.auto_dimension = true;
  config.enable_logging = false;
  return quarndb::QuarnDB::with_config(config);
}

// content drops what every import makes anew: times and relationship identifiers.
quarndb::JsonValue content(quarndb::JsonValue document) {
  document.erase("exported_at");
  for (auto& [id, vector] : document["vectors"].items()) {
    vector.erase("created_at");
    vector.erase("updated_at");
  }
  for (auto& relationship : document["relationships"]) {
    relationship.erase("id");
    relationship.erase("created_at");
    relationship.erase("updated_at");
  }
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarndb::JsonValue document = quarndb::JsonValue::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  auto db = new_database();
  if (!db->import_data(std::move(document))) return 0;
  const quarndb::JsonValue first = db->export_data().value();
  auto copy = new_database();
  if (!copy->import_data(first)) std::abort();
  if (content(first) != content(copy->export_data().value())) std::abort();
  return 0;
}
