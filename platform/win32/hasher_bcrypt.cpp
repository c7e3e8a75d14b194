/*
 * Computes SHA-256 digests through Windows CNG. The constructor opens the algorithm provider once
 * and creates the first hash object. Reset swaps in a fresh hash object, Update feeds bytes into
 * it, and Final finishes and destroys it, so each digest after a Final needs another Reset. Any
 * failure leaves hash_ null, after which Update does nothing and Final returns nullopt.
 */
#include "platform/win32/hasher_bcrypt.h"

#include <algorithm>

namespace tolvane {
namespace {

bool Succeeded(NTSTATUS status) {
  // NTSTATUS success and informational codes are non-negative; warning and error codes have the
  // top bit set, so as signed values they are negative.
  return status >= 0;
}

}  // namespace

BcryptHasher::BcryptHasher() {
  if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    // With no provider, Reset creates no hash object, so every Final returns nullopt.
    algorithm_ = nullptr;
  }
  Reset();
}

BcryptHasher::~BcryptHasher() {
  DestroyHash();
  if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
}

void BcryptHasher::DestroyHash() {
  if (hash_ != nullptr) BCryptDestroyHash(hash_);
  hash_ = nullptr;
}

// A hash object cannot be reused before Windows 8, so every digest gets a new one (the library
// then keeps the object's memory itself).
void BcryptHasher::Reset() {
  DestroyHash();
  if (algorithm_ == nullptr) return;
  if (!Succeeded(BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
}

void BcryptHasher::Update(std::string_view bytes) {
  while (hash_ != nullptr && !bytes.empty()) {
    // BCryptHashData takes a ULONG length, so the input goes in slices of at most 2^30 bytes; for
    // example, 3 GiB takes three calls.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    // A failed slice drops the hash object, which ends the loop and makes Final return nullopt.
    if (!Succeeded(BCryptHashData(hash_, data, chunk, 0))) DestroyHash();
    bytes.remove_prefix(chunk);
  }
}

std::optional<Hasher::Digest> BcryptHasher::Final() {
  if (hash_ == nullptr) return std::nullopt;
  Digest digest{};
  const bool ok = Succeeded(BCryptFinishHash(hash_, digest.data(), digest.size(), 0));
  // The object is destroyed whether or not the finish worked, so a second Final without a Reset
  // returns nullopt.
  DestroyHash();
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace tolvane
