// `Result<T>`: the value of a fallible engine operation, or its `EngineError`.
// `Status` (= `Result<void>`) is the result of an operation without a value;
// its success state holds nothing and allocates nothing.
//
//   Result<Row> r = decode(...);
//   if (!r.ok()) return r.error();
//   QS_TRY(store.sync());                       // propagate a Status error
//   QS_ASSIGN_OR_RETURN(auto row, decode(...));  // unwrap or propagate
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace quill {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(EngineError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }

  const EngineError& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  EngineError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, EngineError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(EngineError error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }

  const EngineError& error() const& {
    assert(!ok());
    return *error_;
  }
  EngineError&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<EngineError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace quill

#define QS_CONCAT_INNER(a, b) a##b
#define QS_CONCAT(a, b) QS_CONCAT_INNER(a, b)

// Evaluates `expr` (a Status or Result); returns its error from the enclosing
// function when it failed.
#define QS_TRY(expr)                                 \
  do {                                               \
    auto&& qs_try_result_ = (expr);                  \
    if (!qs_try_result_.ok())                        \
      return std::move(qs_try_result_).error();      \
  } while (0)

// Evaluates `expr` (a Result<T>); on success moves its value into `lhs`
// (which may be a declaration), else returns the error.
#define QS_ASSIGN_OR_RETURN(lhs, expr) \
  QS_ASSIGN_OR_RETURN_IMPL(QS_CONCAT(qs_result_, __LINE__), lhs, expr)

#define QS_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
