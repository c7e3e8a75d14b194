#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/common/address_lookup.h"
#include "platform/ports/files.h"
#include "platform/ports/launcher.h"
#include "platform/ports/socket.h"
#include "platform/ports/timer.h"

namespace tolvane::port_contract {

// Files the platform can make, to be judged by Files::IsOrdinaryFile.
enum class FileKind { kPlain, kReadOnly, kHidden, kSystem, kDirectory };

// One platform's implementations of the ports and the event loop that drives them, for one test.
// While it lives, the current directory is a fresh, empty directory of its own.
class PlatformDriver {
 public:
  virtual ~PlatformDriver() = default;

  // Runs the event loop until `done` holds (asked after every event) or `limit` passes, and gives
  // `done`'s last answer. The limit guards against hangs; it is no speed check.
  virtual bool RunUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
  // Runs the loop for a while, for checks that something does not happen.
  void RunFor(std::chrono::milliseconds span) {
    RunUntil([] { return false; }, span);
  }

  virtual std::unique_ptr<Socket> NewSocket() = 0;
  // A socket that asks `resolver` instead of the system for every name that is not an address.
  virtual std::unique_ptr<Socket> NewSocketResolvingWith(AddressResolver resolver) = 0;
  // A socket for which every host name stands for these numeric addresses, in this order: the
  // hosts file here gives no name more than one.
  std::unique_ptr<Socket> NewSocketResolvingTo(std::vector<std::string> addresses) {
    return NewSocketResolvingWith(
        [addresses](const std::string&, std::uint16_t port, std::vector<SocketAddress>* found) {
          for (const std::string& address : addresses) {
            ResolveWithSystem(address, port, found, /*numeric_only=*/true);
          }
          return 0;
        });
  }
  virtual std::unique_ptr<Timer> NewTimer(std::function<void()> tick) = 0;
  virtual std::unique_ptr<Files> NewFiles() = 0;
  // A launcher of this process whose single-instance claim has the given name.
  virtual std::unique_ptr<Launcher> NewLauncher(const std::string& instance) = 0;
  // A single-instance name no other test or run uses.
  virtual std::string NewInstanceName() = 0;

  // Makes a file of the kind in the current directory and gives its name; nothing where the
  // platform has no such kind.
  virtual std::optional<std::string> MakeFile(FileKind kind) = 0;
  // Holds the file as a running game holds its patch, until the result is destroyed.
  virtual std::shared_ptr<void> HoldFile(const std::string& name) = 0;
  // A file whose every write finds the disk full; nothing where the platform has none.
  virtual std::optional<std::string> FullDiskFile() = 0;
  // The error code of a connection the peer refused.
  virtual int ConnectionRefusedCode() const = 0;
};

struct PlatformKind {
  std::string name;
  std::function<std::unique_ptr<PlatformDriver>()> make;
};

inline void PrintTo(const PlatformKind& kind, std::ostream* out) {
  *out << kind.name;
}

// The implementations this build has; each platform's driver defines it.
std::vector<PlatformKind> PlatformKinds();

// The helper program of these tests (see probe.cpp).
std::string ProbeProgram();
// Runs the probe with the words and waits for it; its exit code, -1 when it could not run.
int RunProbe(const std::vector<std::string>& words);
// The launcher the probe uses for itself.
std::unique_ptr<Launcher> ProcessLauncher(int argc, char** argv, const std::string& instance);

// What the probe recorded when it was started as the game: its launcher's Arguments() and its
// words. Waits for the record in the current directory and removes it.
struct ProbeRecord {
  std::string arguments;
  std::vector<std::string> words;
};
ProbeRecord WaitForProbeRecord();

}  // namespace tolvane::port_contract
