// DatabaseConfig: the settings of one database, fixed at construction and shared read-only by the
// stores and the search.
//
//   auto config = std::make_shared<const DatabaseConfig>(DatabaseConfig::from_dimension(384));
#pragma once

#include <cstdint>
#include <optional>

namespace quarndb {

// DatabaseConfig holds the dimension, search defaults, normalisation and logging settings.
struct DatabaseConfig {
  std::optional<uint64_t> dimension;
  float similarity_threshold = 0.0f;
  float relationship_weight = 0.3f;
  bool auto_dimension = false;
  bool auto_normalize = true;
  bool enable_logging = true;
  // The logger's default level: 0 error, 1 warn, 2 info, 3 debug, 4 trace.
  uint8_t log_level = 2;

  // from_dimension is the configuration of a database built from a dimension alone.
  static DatabaseConfig from_dimension(uint64_t dimension) {
    DatabaseConfig config;
    config.dimension = dimension;
    return config;
  }
};

}  // namespace quarndb
