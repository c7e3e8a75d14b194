#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cipher/qvcrypto.h"
#include "session/protocol.h"

namespace tolvane::patchd {

enum class RequestKind { kSize, kReady, kResume };

struct Request {
  RequestKind kind;
  std::int64_t offset = 0;  // kResume: the byte the client wants next
};

inline bool operator==(const Request& a, const Request& b) {
  return a.kind == b.kind && a.offset == b.offset;
}

// Every cipher text the client can send for "SIZE-" and "REDY-": the salt is the only randomness
// of the cipher, so each message has one cipher text per salt. Built once, shared by connections.
class MessageTable {
 public:
  explicit MessageTable(std::u16string_view key);

  // The request whose cipher text is the longest prefix of `bytes`, with that text's length.
  bool MatchPrefix(std::string_view bytes, Request& request, std::size_t& length) const;
  // True when `bytes` is a proper prefix of some cipher text: more may complete it.
  bool IsPartial(std::string_view bytes) const;
  // No cipher text is a prefix of another, so splitting merged messages is unambiguous.
  bool PrefixFree() const { return prefix_free_; }
  std::u16string_view key() const { return key_; }

 private:
  std::u16string key_;
  std::vector<std::pair<std::string, RequestKind>> texts_;  // sorted by text
  bool prefix_free_ = true;
};

// Cuts the client's byte stream into requests. Messages carry no terminator and TCP may merge or
// split them; "SIZE-" and "REDY-" are recognised by their known cipher texts, anything else must
// form one whole message ("RESM-k" is always sent alone).
class MessageReader {
 public:
  // The longest offset "RESM-" takes, in decimal digits.
  static constexpr std::size_t kMaxOffsetDigits = 18;
  // The longest cipher text of any request: a record for each character of the salt, "RESM-"
  // and the offset, and no later stage of the cipher lengthens a text. Unparsed bytes beyond
  // this are not a message.
  static constexpr std::size_t kMaxPending =
      QVcrypto::kRecordWidth * (QVcrypto::kSaltLength + kPrefixLength + kMaxOffsetDigits);

  explicit MessageReader(const MessageTable& table) : table_(&table) {}

  // Appends `bytes` and moves every complete request to `out`. False on bad input, with a
  // short reason; the connection should then be dropped.
  bool Feed(std::string_view bytes, std::vector<Request>& out, std::string& reason);

  std::size_t pending() const { return buffer_.size(); }
  // How many times the pending bytes have been deciphered whole, for checking that a client
  // cannot make the reader decipher its bytes over and over.
  std::size_t decipher_attempts() const { return decipher_attempts_; }

 private:
  const MessageTable* table_;
  std::string buffer_;
  // The record digits `buffer_` stands for if it is a cipher text (see RecordDigits).
  std::size_t record_digits_ = 0;
  std::size_t decipher_attempts_ = 0;
};

}  // namespace tolvane::patchd
