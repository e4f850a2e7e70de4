#include "pkg/utils/fake/fake.h"

#include <cstdlib>

namespace fake {

std::function<void(int)>& exitFunction() {
  // Never destroyed: threads may still end the process during static
  // destruction.
  static auto* fn = new std::function<void(int)>([](int code) { std::_Exit(code); });
  return *fn;
}

void Os_Exit(int code) { exitFunction()(code); }

}  // namespace fake
