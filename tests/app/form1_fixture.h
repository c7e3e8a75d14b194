#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/form1.h"
#include "cipher/qvcrypto.h"
#include "cipher/utf8.h"
#include "session/protocol.h"
#include "session/signed_identifier.h"
#include "tests/hasher/hasher_kind.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_launcher.h"
#include "tests/support/fake_socket.h"
#include "tests/support/fake_timer.h"
#include "tests/support/fake_verifier.h"
#include "tests/support/memory_files.h"
#include "tests/support/recording_registry.h"
#include "tests/support/recording_screen.h"

namespace tolvane {
inline void PrintTo(DownloadState state, std::ostream* out) {
  *out << RulesOf(state).name;
}
}  // namespace tolvane

namespace tolvane::testing {

// Every character the same width, so PB1 can lay out its caption.
class FixedMeasurer : public TextMeasurer {
 public:
  TextSize Measure(const Font&, std::u16string_view text) const override {
    return {static_cast<float>(text.size()) * 90.0f, 195.0f};
  }
};

// Stands in for the ANSI code page: UTF-8, which tells every text apart.
class TestCodePage : public AnsiCodePage {
 public:
  std::string FromText(std::u16string_view text) const override { return Utf16ToUtf8Exact(text); }
};

// The identifier a server gives a file by default: its SHA-256 in lower-case hexadecimal.
inline std::string Sha256Identifier(std::string_view bytes) {
  std::unique_ptr<Hasher> hasher = testing_support::PlatformHashers().front().make();
  hasher->Update(bytes);
  std::string hex;
  const Hasher::Digest digest = hasher->Final().value();
  for (std::uint8_t byte : digest) {
    hex.push_back("0123456789abcdef"[byte >> 4]);
    hex.push_back("0123456789abcdef"[byte & 15]);
  }
  return hex;
}

// A signed identifier for `content`, signed with `key` (the fake signer's signatures).
inline std::string SignedId(std::uint64_t version, std::string_view content, const EcPublicKey& key,
                            std::int64_t size = -1) {
  std::unique_ptr<Hasher> hasher = testing_support::PlatformHashers().front().make();
  hasher->Update(content);
  const std::string text =
      SignedText(version, size < 0 ? static_cast<std::int64_t>(content.size()) : size,
                 hasher->Final().value())
          .value();
  return SignedIdentifierText(text, FakeSigner::Sign(key, text));
}

// Form1 over fake ports, in a game directory that holds game.exe.
class Form1Test : public ::testing::Test {
 protected:
  Form1Test() { NewGameDirectory(); }

  // A game directory that holds only the game, as before any run; table cases start from it.
  void NewGameDirectory() {
    files = MemoryFiles();
    files.Put("game.exe", "MZ");
  }
  // A first start on another machine: only the game, nothing stored, a new connection.
  void NewPlayer() {
    NewGameDirectory();
    socket = FakeSocket();
    registry = RecordingRegistry();
    launcher = FakeLauncher();
  }

  Form1& Make() {
    form.reset();  // the old window lets go of the socket before the new one takes it
    form = std::make_unique<Form1>(Form1Ports{registry, socket, speed_counter, timeouter,
                                              reconnecter, files, launcher, screen, clock, measurer,
                                              *hasher, code_page, verifier, patch_keys});
    return *form;
  }
  // Created and loaded; the first connection request has been made.
  Form1& Load() {
    Make();
    form->Form_Load();
    return *form;
  }

  // Stored state, as the previous run left it.
  void Store(const std::string& name, const std::string& text) {
    RegKey key = 0;
    registry.store.CreateKey(kHkeyCurrentUser, Form1::kConfigKey, &key);
    registry.store.SetValue(key, name, kRegSz, text);
    registry.store.CloseKey(key);
  }
  std::optional<std::string> Stored(const std::string& name) const {
    auto value = registry.store.Find(kHkeyCurrentUser, Form1::kConfigKey, name);
    if (!value) return std::nullopt;
    return value->data;
  }
  // The patch state writes of this run, in order, as "name=text".
  std::vector<std::string> PatchWrites() const {
    std::vector<std::string> out;
    for (const auto& [name, data] : registry.writes) {
      if (name == Form1::kPatchInfoValue || name == Form1::kPatchStatusValue) {
        out.push_back(name + "=" + data);
      }
    }
    return out;
  }

  // What the client sent, deciphered.
  std::vector<std::string> Sent() const {
    std::vector<std::string> plain;
    for (const std::string& message : socket.sent) {
      plain.push_back(QVcrypto::DecipherBytes(message, kProtocolKey));
    }
    return plain;
  }
  std::vector<std::string> SentSince(std::size_t first) const {
    std::vector<std::string> all = Sent();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
  }

  // The server's messages; control messages alternate between plain and enciphered forms, as a
  // server may send either.
  void Announce(const std::string& id) { socket.Arrive("HASH-" + id); }
  void AnnounceEnciphered(const std::string& id) {
    socket.Arrive(QVcrypto::EncipherBytes("HASH-" + id, kProtocolKey));
  }
  void SendSize(std::int64_t size) {
    socket.Arrive(QVcrypto::EncipherBytes("SIZE-" + std::to_string(size), kProtocolKey));
  }
  void Done() { socket.Arrive("DONE-"); }
  // The peer closes and the client reconnects after the spacing second.
  void Reconnect() {
    socket.PeerClose();
    clock.Advance(1000);
    if (reconnecter.Interval() != 0) form->Reconnecter_Timer();
  }

  // Requests go out paced a millisecond apart: lets the clock run through the pacing.
  void DrainPacedRequests() {
    for (int tick = 0; tick < 100'000; ++tick) {
      const int wait = reconnecter.Interval();
      if (wait == 0 || wait > 1) return;
      clock.Advance(wait);
      form->Reconnecter_Timer();
    }
  }

  PictureId StatusPicture() const { return form->Window().stapic.Picture; }
  int StatusLeft() const { return form->Window().stapic.Left; }

  RecordingRegistry registry;
  FakeSocket socket;
  ManualTimer speed_counter;
  ManualTimer timeouter;
  ManualTimer reconnecter;
  MemoryFiles files;
  FakeLauncher launcher;
  RecordingScreen screen;
  FakeClock clock;
  FixedMeasurer measurer;
  std::unique_ptr<Hasher> hasher = testing_support::PlatformHashers().front().make();
  TestCodePage code_page;
  FakeSigner verifier;
  std::vector<EcPublicKey> patch_keys;  // none: a build without keys
  std::unique_ptr<Form1> form;
};

// n bytes of patch content starting at byte `from` of a recognisable file.
inline std::string PatchBytes(std::size_t from, std::size_t n) {
  std::string bytes;
  for (std::size_t i = from; i < from + n; ++i) bytes.push_back(static_cast<char>('a' + i % 23));
  return bytes;
}

}  // namespace tolvane::testing
