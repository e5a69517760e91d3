// A consistency check of an engine state, for tools that verify a database:
// every row is read whole, its primary-key field must give the key it is
// stored under, every row must be held by each index of its collection's
// current schema that covers it, and every index entry must name a row whose
// value gives that key. Read-only; the state is not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_state.h"

namespace quill {

struct StateCheckReport {
  uint64_t rows = 0;
  uint64_t index_entries = 0;
  // What is wrong, one sentence each, in the order found; at most
  // `max_problems` (the check stops looking once it has that many).
  std::vector<std::string> problems;

  bool sound() const { return problems.empty(); }
};

StateCheckReport check_state(const EngineState& state, size_t max_problems = 20);

}  // namespace quill
