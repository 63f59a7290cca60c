// Result types of the core: every operation returns its value or an error; the core throws no
// error of its own. What does pass through is memory running out, as std::bad_alloc (the standard
// library's, or the core's own allocators' when the system refuses a mapping), which leaves every
// store as it was, and the standard library's length errors where a count outgrows what a
// structure can number. A dropped Result is a compiler warning (and the build makes warnings
// errors), so no failure is lost by forgetting to look at it.
// tests/cpp/header_examples_test.cpp compiles these lines.
//
//   Status add_pair(VectorStorage& store) {
//     QDB_TRY(store.add_vector("a", {1.0f, 0.0f}, std::nullopt));  // returns its error, if any
//     return store.add_vector("b", {0.0f, 1.0f}, std::nullopt);
//   }
//   DateTimeResult<int64_t> seconds_of(std::string_view text) {
//     QDB_TRY_ASSIGN(const ParsedDateTime t, parse_rfc3339(text, Rfc3339Syntax::Strict));
//     return t.utc_seconds.time_since_epoch().count();
//   }
#pragma once

#include <expected>
#include <utility>

#include "core/errors.hpp"

namespace quarndb {

// Result is std::expected marked [[nodiscard]] (libstdc++ 12 does not mark std::expected itself).
// The error type defaults to CoreError; the date-time parser uses its own.
template <class T, class E = CoreError>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  // An expected of the same types converts, e.g. the result of and_then or transform.
  Result(std::expected<T, E> other) : std::expected<T, E>(std::move(other)) {}
  // Spelled out so that Result matches it exactly: through the base class, libstdc++ 12 finds the
  // comparison with a value, reversed, just as good, and the call is ambiguous.
  template <class E2>
  friend bool operator==(const Result& result, const std::unexpected<E2>& error) {
    return static_cast<const std::expected<T, E>&>(result) == error;
  }
};

// Status is the result of an operation that yields nothing on success.
using Status = Result<void>;

}  // namespace quarndb

// QDB_TRY returns the error of `expr` from the enclosing function when there is one. Both macros
// serve any std::expected, not only Result's CoreError (the date-time parser uses its own errors).
#define QDB_TRY(expr)                                                      \
  do {                                                                     \
    auto&& qdb_try_result_ = (expr);                                       \
    if (!qdb_try_result_) return std::unexpected(qdb_try_result_.error()); \
  } while (0)

#define QDB_CONCAT_INNER(a, b) a##b
#define QDB_CONCAT(a, b) QDB_CONCAT_INNER(a, b)

// QDB_TRY_ASSIGN(lhs, expr) declares or assigns `lhs` from the value of `expr`, or returns its
// error.
#define QDB_TRY_ASSIGN(lhs, expr) \
  QDB_TRY_ASSIGN_IMPL(QDB_CONCAT(qdb_try_value_, __LINE__), lhs, expr)
#define QDB_TRY_ASSIGN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
