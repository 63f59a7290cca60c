// The version of quarndb: the module's __version__ and the export document's "version".
//
//   std::string(kModuleVersion) == "1.0.0-nolt"
#pragma once

#include <string_view>

namespace quarndb {

inline constexpr std::string_view kModuleVersion = "1.0.0-nolt";

}  // namespace quarndb
