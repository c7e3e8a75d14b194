/*
 * Supplies this build's single hasher kind, named "Bcrypt", which builds a fresh BcryptHasher on
 * each call of its factory.
 */
#include "platform/win32/hasher_bcrypt.h"
#include "tests/hasher/hasher_kind.h"

namespace tolvane::testing_support {

std::vector<HasherKind> PlatformHashers() {
  return {{"Bcrypt", [] { return std::make_unique<BcryptHasher>(); }}};
}

}  // namespace tolvane::testing_support
