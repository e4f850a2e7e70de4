#include "pkg/utils/unique/unique.h"

namespace unique {

std::string SingleGenerator::GenUniqueKey() {
  const std::uint64_t n = id.fetch_add(1, std::memory_order_relaxed) + 1;
  return prefix + std::to_string(n);
}

std::shared_ptr<SingleGenerator> NewSingleGenerator(std::string prefix) {
  return std::make_shared<SingleGenerator>(std::move(prefix));
}

std::map<std::string, std::shared_ptr<SingleGenerator>>& GeneratorMap() {
  // Never destroyed: it outlives every thread of the process.
  static auto* m = new std::map<std::string, std::shared_ptr<SingleGenerator>>();
  return *m;
}

namespace {

// Makes the package's values while the process starts, before the entry
// point runs.
[[maybe_unused]] const bool setUpAtStart = (GeneratorMap(), true);

}  // namespace

}  // namespace unique
