// The cipher on the download's hot path: every content block is recognised and answered with
// an enciphered "REDY-".
#include <benchmark/benchmark.h>

#include <string>

#include "cipher/qvcrypto.h"
#include "session/protocol.h"

namespace {

namespace qv = tolvane::QVcrypto;
using tolvane::kProtocolKey;

std::u16string Ready() {
  return qv::BytesToText(tolvane::kReadyPrefix);
}

void BM_EncipherReady(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::EncipherText(Ready(), kProtocolKey));
}
BENCHMARK(BM_EncipherReady);

void BM_DecipherReady(benchmark::State& state) {
  const std::u16string cipher = qv::EncipherText(Ready(), kProtocolKey);
  for (auto _ : state) benchmark::DoNotOptimize(qv::DecipherText(cipher, kProtocolKey));
}
BENCHMARK(BM_DecipherReady);

void BM_DecipherAnnouncement(benchmark::State& state) {
  const std::u16string cipher =
      qv::EncipherText(qv::BytesToText(std::string(tolvane::kAnnouncementPrefix) +
                                       "0123456789abcdef0123456789abcdef"),
                       kProtocolKey);
  for (auto _ : state) benchmark::DoNotOptimize(qv::DecipherText(cipher, kProtocolKey));
}
BENCHMARK(BM_DecipherAnnouncement);

void BM_ReadyMessageBytes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::ReadyMessage());
}
BENCHMARK(BM_ReadyMessageBytes);

void RecognizeBlock(benchmark::State& state, const std::string& block) {
  for (auto _ : state) benchmark::DoNotOptimize(tolvane::RecognizeArrival(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(block.size()));
}

void BM_RecognizeBinaryBlock(benchmark::State& state) {
  std::string block(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 17);
  RecognizeBlock(state, block);
}
BENCHMARK(BM_RecognizeBinaryBlock)->Arg(65536);

// Blocks made only of cipher-alphabet bytes: 64 KiB is past the decipherable length; 32 KiB is
// just within it and is deciphered (the worst case for the recogniser).
void BM_RecognizeAlphabetBlock(benchmark::State& state) {
  std::string block;
  while (block.size() < static_cast<std::size_t>(state.range(0))) block += "0123456789QV";
  block.resize(static_cast<std::size_t>(state.range(0)));
  RecognizeBlock(state, block);
}
BENCHMARK(BM_RecognizeAlphabetBlock)->Arg(65536)->Arg(32767);

}  // namespace
