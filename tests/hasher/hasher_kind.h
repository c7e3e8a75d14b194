#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ports/hasher.h"

namespace tolvane::testing_support {

struct HasherKind {
  std::string name;
  std::function<std::unique_ptr<Hasher>()> make;
};

inline void PrintTo(const HasherKind& kind, std::ostream* out) {
  *out << kind.name;
}

// The hashers this platform has; each platform's test build defines it.
std::vector<HasherKind> PlatformHashers();

}  // namespace tolvane::testing_support
