// The patch server's reader of client messages, two ways. The first byte picks the way.
//
// Even: the rest is raw bytes from a hostile client, fed in pieces whose lengths the input picks.
// The reader must never crash, must keep at most its bound of unparsed bytes, and must not take
// a resume offset that is negative.
//
// Odd: the rest is a script of what an honest client sends: runs of "SIZE-" and "REDY-" that the
// network may merge and split anywhere, and "RESM-" k, which the client sends alone and which
// the server answers before the client says more. The reader must give back exactly the script,
// each request as soon as its last byte has arrived.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cipher/qvcrypto.h"
#include "server/client_messages.h"
#include "session/protocol.h"

namespace {

using tolvane::patchd::MessageReader;
using tolvane::patchd::MessageTable;
using tolvane::patchd::Request;
using tolvane::patchd::RequestKind;
namespace qv = tolvane::QVcrypto;

using tolvane::kProtocolKey;

const MessageTable& Table() {
  static const MessageTable table(kProtocolKey);
  return table;
}

// The client's cipher text of `plain` with a chosen salt instead of a random one.
std::string Encipher(int salt, std::string_view plain) {
  return qv::TextToBytes(qv::EncipherWithSalt(qv::BytesToText(plain), salt, kProtocolKey));
}

void FuzzRawBytes(FuzzedDataProvider& input) {
  MessageReader reader(Table());
  std::vector<Request> requests;
  std::string reason;
  while (input.remaining_bytes() > 0) {
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, 8192);
    const std::string chunk = input.ConsumeBytesAsString(length);
    if (!reader.Feed(chunk, requests, reason)) {
      if (reason.empty()) std::abort();
      return;  // the server drops the connection
    }
    if (reader.pending() > MessageReader::kMaxPending) std::abort();
    for (const Request& request : requests) {
      if (request.kind == RequestKind::kResume && request.offset < 0) std::abort();
      if (request.kind != RequestKind::kResume && request.offset != 0) std::abort();
    }
  }
}

struct Sent {
  std::string bytes;
  Request request;
  bool alone;  // "RESM-": the bytes before it have been read, and nothing follows before a reply
};

void FuzzHonestClient(FuzzedDataProvider& input) {
  std::vector<Sent> script;
  while (input.remaining_bytes() > 0 && script.size() < 64) {
    const int salt = input.ConsumeIntegralInRange(0, qv::kMaxSalt);
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0:
        script.push_back(
            {Encipher(salt, tolvane::kSizePrefix), Request{RequestKind::kSize}, false});
        break;
      case 1:
        script.push_back(
            {Encipher(salt, tolvane::kReadyPrefix), Request{RequestKind::kReady}, false});
        break;
      default: {
        // The connector counts bytes in 32 bits; the server takes any file offset.
        const auto k = input.ConsumeIntegralInRange<std::int64_t>(0, 999'999'999'999'999'999);
        script.push_back({Encipher(salt, std::string(tolvane::kResumePrefix) + std::to_string(k)),
                          Request{RequestKind::kResume, k}, true});
        break;
      }
    }
  }

  // The byte stream with the points where the server reads, each marked by how many requests
  // have been sent whole by then.
  std::string stream;
  std::vector<std::size_t> ends;  // end of each message in `stream`
  std::vector<std::size_t> must_read_at;
  for (const Sent& sent : script) {
    if (sent.alone) must_read_at.push_back(stream.size());
    for (const char c : sent.bytes) {
      // The cipher text format ignores line breaks anywhere.
      if (input.remaining_bytes() > 0 && input.ConsumeIntegralInRange(0, 15) == 0) {
        stream += input.ConsumeBool() ? '\r' : '\n';
      }
      stream += c;
    }
    ends.push_back(stream.size());
    if (sent.alone) must_read_at.push_back(stream.size());
  }

  MessageReader reader(Table());
  std::vector<Request> got;
  std::string reason;
  std::size_t fed = 0;
  std::size_t next_forced = 0;
  while (fed < stream.size()) {
    std::size_t cut = fed + input.ConsumeIntegralInRange<std::size_t>(1, 64);
    if (input.remaining_bytes() == 0) cut = stream.size();
    while (next_forced < must_read_at.size() && must_read_at[next_forced] <= fed) ++next_forced;
    if (next_forced < must_read_at.size()) cut = std::min(cut, must_read_at[next_forced]);
    cut = std::min(cut, stream.size());
    if (!reader.Feed(std::string_view(stream).substr(fed, cut - fed), got, reason)) std::abort();
    fed = cut;
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= fed) ++whole;
    if (got.size() != whole) std::abort();
    for (std::size_t i = 0; i < whole; ++i) {
      if (!(got[i] == script[i].request)) std::abort();
    }
  }
  if (reader.pending() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider input(data + 1, size - 1);
  if (data[0] & 1) {
    FuzzHonestClient(input);
  } else {
    FuzzRawBytes(input);
  }
  return 0;
}
