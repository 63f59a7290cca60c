// Stands in for the detection step of add_vector until the detection engine exists: no engine can
// be installed yet, so add_vector never calls it. The file that defines the detection operations
// of QuarnDB replaces this one.
#include "core/database.hpp"

namespace quarndb {
Status QuarnDB::detect_for_new_vector(std::string_view) const { return {}; }
}  // namespace quarndb
