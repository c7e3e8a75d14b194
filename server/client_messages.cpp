#include "server/client_messages.h"

#include <algorithm>

#include "cipher/qvcrypto.h"
#include "session/protocol.h"

namespace tolvane::patchd {
namespace {

using QVcrypto::kRecordWidth;

bool LooksLikeMessage(std::string_view plain) {
  if (plain.size() < kPrefixLength || plain[kPrefixLength - 1] != '-') return false;
  return std::all_of(plain.begin(), plain.begin() + kPrefixLength - 1,
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A decimal byte offset: digits only, no sign, small enough for a file offset.
bool ParseOffset(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > MessageReader::kMaxOffsetDigits) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// How many record digits (kRecordWidth per enciphered character) a byte of cipher text stands for.
// "0", "1" and "2" are compressed marker pairs; a run count d stands for d markers but takes the
// marker after it, which is counted on its own. The stages between only reorder bytes, so the
// sum over a whole cipher text is kRecordWidth per character however the bytes are arranged.
std::size_t RecordDigits(char c) {
  switch (c) {
    case '0':
      return 4;
    case '1':
    case '2':
      return 2;
    case static_cast<char>(QVcrypto::kZeroMarker):
    case static_cast<char>(QVcrypto::kOneMarker):
      return 1;
    default:
      return static_cast<std::size_t>(c - '0') - 1;  // "3".."9"
  }
}

std::size_t RecordDigits(std::string_view bytes) {
  std::size_t sum = 0;
  for (const char c : bytes) sum += RecordDigits(c);
  return sum;
}

// Salt, then at least a prefix.
constexpr std::size_t kMinRecordDigits = kRecordWidth * (QVcrypto::kSaltLength + kPrefixLength);
// Every byte stands for at least one record digit, so this also bounds the pending bytes.
constexpr std::size_t kMaxRecordDigits = MessageReader::kMaxPending;

}  // namespace

MessageTable::MessageTable(std::u16string_view key) : key_(key) {
  const std::pair<std::string_view, RequestKind> messages[] = {{kSizePrefix, RequestKind::kSize},
                                                               {kReadyPrefix, RequestKind::kReady}};
  for (const auto& [plain, kind] : messages) {
    for (int salt = 0; salt <= QVcrypto::kMaxSalt; ++salt) {
      const std::u16string cipher =
          QVcrypto::EncipherWithSalt(QVcrypto::BytesToText(plain), salt, key_);
      texts_.emplace_back(QVcrypto::TextToBytes(cipher), kind);
    }
  }
  std::sort(texts_.begin(), texts_.end());
  texts_.erase(std::unique(texts_.begin(), texts_.end()), texts_.end());
  // In sorted order a text that is a prefix of others comes directly before one of them.
  for (std::size_t i = 0; i + 1 < texts_.size(); ++i) {
    if (texts_[i + 1].first.starts_with(texts_[i].first)) prefix_free_ = false;
  }
}

bool MessageTable::MatchPrefix(std::string_view bytes, Request& request,
                               std::size_t& length) const {
  if (prefix_free_) {
    // A text that `bytes` starts with sorts at or before `bytes`, and any text between the two
    // would start with it too; without prefixes that leaves only the last text not after `bytes`.
    auto it =
        std::upper_bound(texts_.begin(), texts_.end(), bytes,
                         [](std::string_view b, const auto& entry) { return b < entry.first; });
    if (it == texts_.begin() || !bytes.starts_with((--it)->first)) return false;
    request = Request{it->second};
    length = it->first.size();
    return true;
  }
  bool found = false;
  for (const auto& [text, kind] : texts_) {
    if (bytes.starts_with(text) && (!found || text.size() > length)) {
      request = Request{kind};
      length = text.size();
      found = true;
    }
  }
  return found;
}

bool MessageTable::IsPartial(std::string_view bytes) const {
  auto it = std::lower_bound(texts_.begin(), texts_.end(), bytes,
                             [](const auto& entry, std::string_view b) { return entry.first < b; });
  return it != texts_.end() && it->first.size() > bytes.size() && it->first.starts_with(bytes);
}

bool MessageReader::Feed(std::string_view bytes, std::vector<Request>& out, std::string& reason) {
  for (const char c : bytes) {
    // The cipher text format ignores line breaks.
    if (c == '\r' || c == '\n') continue;
    if (!QVcrypto::IsCipherCharacter(c)) {
      reason = "not cipher text";
      return false;
    }
    buffer_.push_back(c);
    record_digits_ += RecordDigits(c);
  }
  std::size_t used = 0;
  while (used < buffer_.size()) {
    const std::string_view rest = std::string_view(buffer_).substr(used);
    Request request{RequestKind::kReady};
    std::size_t length = 0;
    if (table_->MatchPrefix(rest, request, length)) {
      out.push_back(request);
      record_digits_ -= RecordDigits(rest.substr(0, length));
      used += length;
      continue;
    }
    if (table_->IsPartial(rest)) break;
    if (record_digits_ > kMaxRecordDigits) {
      reason = "oversized or unreadable message";
      return false;
    }
    // Only a whole number of characters can be a whole message. Deciphering at no other length
    // keeps a client that sends a byte at a time from having its bytes deciphered at each one.
    if (record_digits_ < kMinRecordDigits || record_digits_ % kRecordWidth != 0) break;
    ++decipher_attempts_;
    const std::string plain = QVcrypto::DecipherBytes(rest, table_->key());
    // Possibly the first part of a longer message.
    if (!LooksLikeMessage(plain)) break;
    const std::string_view prefix = std::string_view(plain).substr(0, kPrefixLength);
    const std::string_view argument = std::string_view(plain).substr(kPrefixLength);
    if (prefix == kResumePrefix) {
      if (!ParseOffset(argument, request.offset)) {
        reason = "bad resume offset";
        return false;
      }
      out.push_back(Request{RequestKind::kResume, request.offset});
    } else if (prefix == kReadyPrefix && argument.empty()) {
      out.push_back(Request{RequestKind::kReady});
    } else if (prefix == kSizePrefix && argument.empty()) {
      out.push_back(Request{RequestKind::kSize});
    } else {
      reason = "unknown message " + std::string(prefix);
      return false;
    }
    used = buffer_.size();
    record_digits_ = 0;
  }
  buffer_.erase(0, used);
  return true;
}

}  // namespace tolvane::patchd
