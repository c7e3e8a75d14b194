/*
 * Declares a SHA-256 Hasher over CNG that holds one algorithm provider for its lifetime and one
 * hash handle per digest; copying is deleted because the destructor releases both handles.
 */
#pragma once

#include <windows.h>
//
#include <bcrypt.h>

#include "platform/ports/hasher.h"

namespace tolvane {

// SHA-256 from Windows' CNG (bcrypt.dll).
class BcryptHasher final : public Hasher {
 public:
  BcryptHasher();
  ~BcryptHasher() override;
  BcryptHasher(const BcryptHasher&) = delete;
  BcryptHasher& operator=(const BcryptHasher&) = delete;

  void Reset() override;
  void Update(std::string_view bytes) override;
  std::optional<Digest> Final() override;

 private:
  void DestroyHash();

  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace tolvane
