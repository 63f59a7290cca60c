// Text handed to and from Abseil's string functions (absl/strings: StrSplit, EqualsIgnoreCase).
// Debian's Abseil is built with a string_view of its own rather than an alias of std::string_view
// (the choice is fixed in its binary interface), so the two do not convert implicitly.
//
//   absl::EqualsIgnoreCase(to_absl(name), "utc");
//   for (absl::string_view piece : absl::StrSplit(to_absl(text), ',')) use(from_absl(piece));
#pragma once

#include <absl/strings/string_view.h>

#include <string_view>

namespace quarndb {

inline absl::string_view to_absl(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view from_absl(absl::string_view text) { return {text.data(), text.size()}; }

}  // namespace quarndb
