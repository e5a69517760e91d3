// One line describing the outcome of a fallible call, so a test compares a
// whole error (message and details) with one EXPECT_EQ:
//
//   EXPECT_EQ(outcome(table.apply(entry, order)), describe(EngineError::unique_index_violation()));
#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"

namespace quill {

// The error's full message followed by its details map.
inline std::string describe(const EngineError& error) {
  std::string out = error.message();
  for (const auto& [key, value] : error.details()) out += " | " + key + "=" + value;
  return out;
}

// "ok", or the description of the error.
template <class R>
std::string outcome(const R& result) {
  return result.ok() ? std::string("ok") : describe(result.error());
}

// "ok", or the error's full message without its details.
template <class R>
std::string message_of(const R& result) {
  return result.ok() ? std::string("ok") : result.error().message();
}

}  // namespace quill
