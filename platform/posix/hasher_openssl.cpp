/*
 * Computes SHA-256 through an OpenSSL EVP context. ok_ tracks whether the context can still take
 * data, and any failure makes Final return nothing.
 */
#include "platform/posix/hasher_openssl.h"

#include <openssl/evp.h>

namespace tolvane {

// If allocation fails, context_ is null, and Reset then leaves ok_ false.
OpenSslHasher::OpenSslHasher() : context_(EVP_MD_CTX_new()) {
  Reset();
}

OpenSslHasher::~OpenSslHasher() {
  EVP_MD_CTX_free(context_);
}

void OpenSslHasher::Reset() {
  ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

void OpenSslHasher::Update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
}

std::optional<Hasher::Digest> OpenSslHasher::Final() {
  if (!ok_) return std::nullopt;
  ok_ = false;  // the context is spent until the next Reset
  Digest digest{};
  unsigned int length = 0;
  // A digest whose length differs from Digest's size counts as a failure.
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace tolvane
