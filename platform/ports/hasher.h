#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane {

// SHA-256 over a stream of bytes, fed in pieces, from the platform's own library.
class Hasher {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  virtual ~Hasher() = default;
  // Forgets everything fed so far and starts a new digest.
  virtual void Reset() = 0;
  virtual void Update(std::string_view bytes) = 0;
  // The digest of everything fed since the last Reset; nothing when the library failed on the way.
  // Feeding after Final needs a Reset first.
  virtual std::optional<Digest> Final() = 0;
};

}  // namespace tolvane
