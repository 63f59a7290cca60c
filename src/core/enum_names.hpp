// The names of a small enum, one table row per value: the lower-case name callers type and the
// capitalised name that export documents and log lines show. One generic lookup serves every enum.
//
//   constexpr EnumName<Colour> kColourNames[] = {{Colour::Red, "red", "Red"}, ...};
//   enum_from_folded_name(kColourNames, "RED") == Colour::Red
#pragma once

#include <absl/strings/match.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/absl_text.hpp"

namespace quarndb {

// EnumName is the row of one enum value. A table lists every value in order, row i holding the
// value whose number is i, so a value finds its row without a search.
template <class Enum>
struct EnumName {
  Enum value;
  std::string_view lower_name;    // "semantic": typed by callers, shown at the Python boundary
  std::string_view variant_name;  // "Semantic": written by export documents and log lines
};

// well_formed_enum_names reports whether row i of `table` holds the value numbered i and every
// lower-case name is plain lower-case ASCII without "k", which the lookup below relies on.
template <class Enum, size_t N>
constexpr bool well_formed_enum_names(const EnumName<Enum> (&table)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(table[i].value) != i) return false;
    for (char c : table[i].lower_name) {
      if (c < 'a' || c > 'z' || c == 'k') return false;
    }
  }
  return true;
}

// enum_name_row gives the row of `value`; a value outside the table (only reachable through a
// cast) falls back to the first row rather than reading past the end.
template <class Enum, size_t N>
constexpr const EnumName<Enum>& enum_name_row(const EnumName<Enum> (&table)[N], Enum value) {
  const auto index = static_cast<size_t>(value);
  return index < N ? table[index] : table[0];
}

// enum_from_folded_name reads a value from its name after lower-casing it; nothing is trimmed and
// only whole names match. Full Unicode lower-casing maps no non-ASCII character onto an ASCII
// letter except KELVIN SIGN (to "k"), so for names without "k" an ASCII fold, under which no
// non-ASCII byte matches, answers the same.
template <class Enum, size_t N>
std::optional<Enum> enum_from_folded_name(const EnumName<Enum> (&table)[N], std::string_view name) {
  for (const EnumName<Enum>& row : table) {
    if (absl::EqualsIgnoreCase(to_absl(name), to_absl(row.lower_name))) return row.value;
  }
  return std::nullopt;
}

}  // namespace quarndb
