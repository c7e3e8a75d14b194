#pragma once

#include <stdexcept>

namespace tolvane::QVcrypto {

// The one error the cipher lets reach its callers: a text or number beyond what its 16-bit
// positions and 32-bit values can hold.
class OverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

}  // namespace tolvane::QVcrypto
