/*
 * Implements the test platform driver for POSIX. Each PosixDriver moves the process into a fresh
 * mkdtemp directory for the test's life, then restores the old directory and deletes the new one
 * on destruction. Every socket and timer it makes is bound to its one EventLoop, which RunUntil
 * drives. MakeFile and HoldFile build the fixtures the file contract judges: read-only by mode,
 * hidden by a leading dot, held by a shared flock. The free functions find the ports_probe helper
 * beside the test binary, spawn it and wait for its exit code, and build the launcher the probe
 * uses.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/posix/event_loop_posix.h"
#include "platform/posix/files_posix.h"
#include "platform/posix/launcher_posix.h"
#include "platform/posix/socket_posix.h"
#include "platform/posix/timer_posix.h"
#include "tests/ports/platform_driver.h"
#include "tests/posix/loop_helpers.h"

namespace tolvane::port_contract {
namespace {

class PosixDriver final : public PlatformDriver {
 public:
  // If mkdtemp fails, dir_ stays empty and the current directory is left as it was; the
  // destructor's emptiness check depends on this.
  PosixDriver() {
    previous_ = std::filesystem::current_path();
    // mkdtemp rewrites the six X characters in place, so the pattern must be a writable buffer,
    // which data() on a std::string gives.
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-port-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      std::filesystem::current_path(dir_);
    }
  }
  // The old directory is restored before the removal so the tree being deleted is not the current
  // one. The error_code overloads keep the destructor from throwing.
  ~PosixDriver() override {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override {
    return RunLoopUntil(loop_, done, limit);
  }
  std::unique_ptr<Socket> NewSocket() override { return std::make_unique<PosixSocket>(loop_); }
  std::unique_ptr<Socket> NewSocketResolvingWith(AddressResolver resolver) override {
    return std::make_unique<PosixSocket>(loop_, std::move(resolver));
  }
  std::unique_ptr<Timer> NewTimer(std::function<void()> tick) override {
    return std::make_unique<PosixTimer>(loop_, std::move(tick));
  }
  std::unique_ptr<Files> NewFiles() override { return std::make_unique<PosixFiles>(); }
  std::unique_ptr<Launcher> NewLauncher(const std::string& instance) override {
    return std::make_unique<PosixLauncher>(std::vector<std::string>{}, instance);
  }
  // A lock file inside the test's own directory, which goes with it.
  std::string NewInstanceName() override {
    // The counter gives instance-1.lock, instance-2.lock and so on. Each driver has its own dir_,
    // so two drivers never share a name.
    return (dir_ / ("instance-" + std::to_string(++instances_) + ".lock")).string();
  }

  std::optional<std::string> MakeFile(FileKind kind) override {
    switch (kind) {
      case FileKind::kPlain:
        return Put("plain.mpq");
      case FileKind::kReadOnly:
        // The mode is set only after Put has written its byte, so the file holds "x" but can no
        // longer be written through its mode bits.
        Put("readonly.mpq");
        chmod("readonly.mpq", 0444);
        return "readonly.mpq";
      case FileKind::kHidden:  // hidden by the dot convention
        return Put(".hidden.mpq");
      case FileKind::kSystem:
        // POSIX has no system attribute, so the contract cases skip this kind here.
        return std::nullopt;
      case FileKind::kDirectory:
        std::filesystem::create_directory("folder.mpq");
        return "folder.mpq";
    }
    return std::nullopt;
  }
  // By a shared lock, as the Linux stub game holds it.
  std::shared_ptr<void> HoldFile(const std::string& name) override {
    // Owns the descriptor. Closing it when the last shared_ptr goes also drops the flock, which
    // ends the hold.
    struct Held {
      int fd = -1;
      ~Held() {
        if (fd >= 0) close(fd);
      }
    };
    auto held = std::make_shared<Held>();
    held->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // Gives nullptr when the open or the lock fails; a descriptor that opened but could not be
    // locked is still closed by Held's destructor.
    if (held->fd < 0 || flock(held->fd, LOCK_SH) != 0) return nullptr;
    return held;
  }
  std::optional<std::string> FullDiskFile() override {
    // Every write to /dev/full fails with ENOSPC, which is what the disk-full case needs.
    if (!std::filesystem::exists("/dev/full")) return std::nullopt;
    return "/dev/full";
  }
  int ConnectionRefusedCode() const override { return ECONNREFUSED; }

 private:
  // Writes exactly one byte, which is why the tests expect "x" and a size of 1 for made files.
  static std::string Put(const std::string& name) {
    std::ofstream(name, std::ios::binary) << "x";
    return name;
  }

  EventLoop loop_;
  std::filesystem::path previous_;
  std::filesystem::path dir_;
  int instances_ = 0;
};

}  // namespace

std::vector<PlatformKind> PlatformKinds() {
  return {{"Posix", [] { return std::make_unique<PosixDriver>(); }}};
}

std::string ProbeProgram() {
  // Every test folder's programs sit beside this one's.
  const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  // Test binaries sit one folder per suite, so going up once and into ports finds the probe. For
  // example, /b/tests/files/t gives /b/tests/ports/ports_probe.
  return (folder.parent_path() / "ports" / "ports_probe").string();
}

int RunProbe(const std::vector<std::string>& words) {
  std::string program = ProbeProgram();
  // The words are copied so that data() yields the non-const char pointers argv needs. argv[0] is
  // the program path and the list ends with nullptr.
  std::vector<std::string> copies = words;
  std::vector<char*> argv{program.data()};
  for (std::string& word : copies) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A failed spawn returns -1 before any wait. Passing environ gives the child this process's
  // environment.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the child's real status is collected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that a signal killed, rather than one that exited, is reported as -1, the same as a
  // probe that could not run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<Launcher> ProcessLauncher(int argc, char** argv, const std::string& instance) {
  // Drops argv[0] and passes the remaining command-line words to the launcher.
  return std::make_unique<PosixLauncher>(std::vector<std::string>(argv + 1, argv + argc), instance);
}

}  // namespace tolvane::port_contract
