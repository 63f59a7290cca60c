// Any text: the parser must not crash, and every instant it accepts must survive a round trip
// through the formatter and the strict parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto syntax : {quarndb::Rfc3339Syntax::Strict, quarndb::Rfc3339Syntax::Relaxed}) {
    auto parsed = quarndb::parse_rfc3339(text, syntax);
    if (!parsed) continue;
    auto time = parsed->to_timestamp();
    if (!time) continue;
    for (auto designator : {quarndb::UtcDesignator::Z, quarndb::UtcDesignator::PlusZero}) {
      auto again = quarndb::parse_rfc3339(quarndb::format_rfc3339(*time, designator),
                                          quarndb::Rfc3339Syntax::Strict);
      if (!again || again->to_timestamp() != time) std::abort();
    }
  }
  return 0;
}
