// Any arrival of bytes is recognised without a crash, and a content block never carries an
// identifier or a size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const tolvane::Arrival arrival = tolvane::RecognizeArrival(bytes);
  if (arrival.kind != tolvane::ArrivalClass::kAnnouncement && !arrival.identifier.empty()) {
    std::abort();
  }
  if (arrival.kind != tolvane::ArrivalClass::kSize && arrival.size != 0) std::abort();
  if (arrival.size < 0) std::abort();
  // Raw bytes outside the cipher alphabet are classified as they stand.
  if (!tolvane::InCipherAlphabet(bytes) && arrival.kind == tolvane::ArrivalClass::kAnnouncement &&
      arrival.identifier != bytes.substr(5)) {
    std::abort();
  }
  return 0;
}
