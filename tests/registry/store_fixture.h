#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ports/registry_store.h"

namespace tolvane::testing_support {

// A registry store prepared for one test, with a subkey of HKEY_CURRENT_USER that the test owns
// and that is removed when the fixture goes.
class StoreFixture {
 public:
  virtual ~StoreFixture() = default;
  virtual RegistryStore& Store() = 0;
  virtual std::string Base() const = 0;
  // Handles left open, where the store can tell.
  virtual std::optional<std::size_t> OpenHandles() const { return std::nullopt; }
  // The Windows registry may keep one NUL more after a REG_SZ written without one, when the byte
  // after the caller's data happens to be zero.
  virtual bool MayAddStringNul() const { return false; }
};

struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<StoreFixture>()> make;
};

inline void PrintTo(const StoreKind& kind, std::ostream* out) {
  *out << kind.name;
}

// Every store this platform has; each platform's test build defines it.
std::vector<StoreKind> PlatformStores();

// The memory store, common to all platforms.
StoreKind MemoryStoreKind();

}  // namespace tolvane::testing_support
