// The targets the system's own log records are filed under: what RUST_LOG directives name
// ("quarndb::core::storage=debug") and what each line shows between its level and its message.
//
//   QDB_LOG(Level::Debug, kStorageTarget, "Added vector with ID: {}", id);
#pragma once

#include <string_view>

#include "core/logging/log.hpp"

namespace quarndb::logging {

// The database facade: adds, removals, searches, imports and exports as a whole.
inline constexpr std::string_view kDatabaseTarget = "quarndb::core::database";
// The vector and relationship stores.
inline constexpr std::string_view kStorageTarget = "quarndb::core::storage";
// The automatic relationship detection engine.
inline constexpr std::string_view kDetectionEngineTarget =
    "quarndb::core::auto_relationships::engine";

static_assert(kDatabaseTarget.starts_with(kOwnTargetPrefix) &&
              kStorageTarget.starts_with(kOwnTargetPrefix) &&
              kDetectionEngineTarget.starts_with(kOwnTargetPrefix));

}  // namespace quarndb::logging
