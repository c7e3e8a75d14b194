/*
 * Supplies the hasher contract tests with one POSIX hasher kind, OpenSsl, built fresh on each
 * call.
 */
#include "platform/posix/hasher_openssl.h"
#include "tests/hasher/hasher_kind.h"

namespace tolvane::testing_support {

std::vector<HasherKind> PlatformHashers() {
  return {{"OpenSsl", [] { return std::make_unique<OpenSslHasher>(); }}};
}

}  // namespace tolvane::testing_support
