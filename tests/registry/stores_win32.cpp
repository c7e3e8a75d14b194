#include <windows.h>

#include <atomic>
#include <string>

#include "platform/win32/registry_win32.h"
#include "tests/registry/store_fixture.h"

namespace tolvane::testing_support {
namespace {

// The real registry: each fixture owns a fresh subkey of HKCU\Software\TolvaneTest and deletes
// it, so runs and tests never see each other's values.
class Win32Fixture final : public StoreFixture {
 public:
  Win32Fixture() {
    static std::atomic<int> counter{0};
    base_ = "Software\\TolvaneTest\\" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
  }
  ~Win32Fixture() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, base_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, base_.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\TolvaneTest");  // only when empty
  }
  RegistryStore& Store() override { return store_; }
  std::string Base() const override { return base_; }
  bool MayAddStringNul() const override { return true; }

 private:
  std::string base_;
  Win32RegistryStore store_;
};

}  // namespace

std::vector<StoreKind> PlatformStores() {
  return {MemoryStoreKind(), {"Win32", [] { return std::make_unique<Win32Fixture>(); }}};
}

}  // namespace tolvane::testing_support
