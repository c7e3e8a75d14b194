/*
 * Offers the in-memory registry store as a fixture kind. Each factory call gives a new
 * MemoryFixture that owns its own store and reports open handle counts for the leak check.
 */
#include "registry/memory_store.h"
#include "tests/registry/store_fixture.h"

namespace tolvane::testing_support {
namespace {

class MemoryFixture final : public StoreFixture {
 public:
  RegistryStore& Store() override { return store_; }
  std::string Base() const override { return "Software\\TolvaneTest\\Memory"; }
  std::optional<std::size_t> OpenHandles() const override { return store_.OpenHandleCount(); }

 private:
  MemoryRegistryStore store_;
};

}  // namespace

StoreKind MemoryStoreKind() {
  return {"Memory", [] { return std::make_unique<MemoryFixture>(); }};
}

}  // namespace tolvane::testing_support
