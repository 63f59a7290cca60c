// Result types of the core: every operation returns its value or a CoreError; nothing throws.
//
//   Result<QuarnVector> r = storage.get(...);
//   QDB_TRY(storage.add_vector(id, embedding, std::nullopt));
#pragma once

#include <expected>

#include "core/errors.hpp"

namespace quarndb {

template <class T>
using Result = std::expected<T, CoreError>;

// Status is the result of an operation that yields nothing on success.
using Status = Result<void>;

}  // namespace quarndb

// QDB_TRY returns the error of `expr` from the enclosing function when there is one. Both macros
// serve any std::expected, not only Result (the date-time parser uses them with its own errors).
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
