// Writes the import fuzzer's seed corpus: documents made by our own export, small and varied.
#include <cstdio>
#include <fstream>
#include <string>

#include "core/database.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  quarndb::DatabaseConfig config = quarndb::DatabaseConfig::from_dimension(3);
  config.enable_logging = false;
  auto db = quarndb::QuarnDB::with_config(config);
  int n = 0;
  const auto write = [&] {
    std::ofstream(dir + "/export" + std::to_string(n++) + ".json") << db->export_data().value();
  };
  write();
  (void)db->add_vector("a", std::vector<float>{1, 0, 0}, quarndb::Metadata{{"category", "x"}},
                       false);
  write();
  (void)db->add_vector("b", std::vector<float>{0.5f, 0.25f, -1},
                       quarndb::Metadata{{"tags", {"p", "q"}}, {"n", 1.5}, {"i", -3}}, false);
  (void)db->add_relationship("a", "b", quarndb::RelationshipType::Causal, 0.8f,
                             quarndb::Metadata{{"why", nullptr}});
  write();
  (void)db->add_relationship("b", "a", quarndb::RelationshipType::Temporal, 0.0f, std::nullopt);
  write();
  std::ofstream(dir + "/arrays.json")
      << R"({"vectors":{"v":["v",[0.1,0.2,0.3],{},"2024-01-01T00:00:00Z","2024-01-01T00:00:00Z"]},)"
      << R"("relationships":[["r","v","w",{"Causal":null},0.5,{},"2024-01-01 00:00:00 UTC","2024-01-01T00:00:00+01:00"]]})";
  return 0;
}
