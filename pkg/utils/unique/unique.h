// Identifier generators: a `SingleGenerator` hands out keys made of its
// prefix and a counter, "<prefix><n>" with n = 1, 2, 3, ... in the order of
// the calls, so the keys of one generator never repeat. Generators are made
// by `NewSingleGenerator`, shared by reference and kept for the life of the
// process.
//
// Thread contract: `GenUniqueKey` may be called from any number of threads
// at once; the counter `id` is only read and changed atomically, and
// `prefix` never changes. `GeneratorMap()` is made on first use, safely
// from any thread, and is kept empty: nothing fills or reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace unique {

struct SingleGenerator {
  explicit SingleGenerator(std::string p) : prefix(std::move(p)) {}

  // The next key: prefix followed by the counter's new value in decimal.
  std::string GenUniqueKey();

  const std::string prefix;
  std::atomic<std::uint64_t> id{0};
};

// A new generator with this prefix and counter 0.
std::shared_ptr<SingleGenerator> NewSingleGenerator(std::string prefix);

// The package's map of generators by prefix; empty.
std::map<std::string, std::shared_ptr<SingleGenerator>>& GeneratorMap();

}  // namespace unique
