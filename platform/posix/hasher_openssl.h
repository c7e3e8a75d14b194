/*
 * Declares a SHA-256 hasher over an OpenSSL digest context. The context struct is only
 * forward-declared, so includers need no OpenSSL headers.
 */
#pragma once

#include "platform/ports/hasher.h"

struct evp_md_ctx_st;

namespace tolvane {

// SHA-256 from OpenSSL's libcrypto.
class OpenSslHasher final : public Hasher {
 public:
  OpenSslHasher();
  ~OpenSslHasher() override;
  OpenSslHasher(const OpenSslHasher&) = delete;
  OpenSslHasher& operator=(const OpenSslHasher&) = delete;

  void Reset() override;
  void Update(std::string_view bytes) override;
  std::optional<Digest> Final() override;

 private:
  evp_md_ctx_st* context_;
  bool ok_ = false;
};

}  // namespace tolvane
