// How long a download in flight waits for a block while a large patch is published.
//
//   patchd_publish --server PATH [--yardstick PATH] [--runs 5] [--size-mib 256]
//                  [--new-size-mib 1024] [--dir DIR]
//
// Each run starts the server on a patch of --size-mib. A slow client downloads it block by block
// (10 ms of work per block). Two seconds in, a patch of --new-size-mib is renamed over the
// served path, as operators publish, and a second client connects every 100 ms until it is
// announced the new identifier. The run's figure is the longest wait for a block (REDY- sent to
// the whole block received) from the rename until then; the longest wait in the two seconds
// before is printed beside it, the machine's own noise. Prints each run and the median with the
// spread; the files are made once in --dir (default: a new temporary directory). A --yardstick
// server (an earlier build, say) runs the same way, alternating with --server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session/protocol.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kBlock = 256 * 1024;
constexpr auto kThink = 10ms;

struct Settings {
  std::string server;
  std::string yardstick;
  int runs = 5;
  std::int64_t size_mib = 256;
  std::int64_t new_size_mib = 1024;
  fs::path dir;
};

void MakeFile(const fs::path& path, std::int64_t mib, unsigned seed) {
  if (fs::exists(path) && static_cast<std::int64_t>(fs::file_size(path)) == mib << 20) return;
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> chunk((1 << 20) / sizeof(std::uint64_t));
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t i = 0; i < mib; ++i) {
    for (auto& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
  }
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One arrival (what one read gives), or empty after 30 s or at the end.
std::string Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30'000) != 1) return {};
  std::string bytes(1 << 20, '\0');
  const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

void Send(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    std::fprintf(stderr, "patchd_publish: send failed\n");
    std::exit(1);
  }
}

std::string Announcement(int port) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  const tolvane::Arrival arrival = tolvane::RecognizeArrival(Receive(fd));
  ::close(fd);
  return arrival.kind == tolvane::ArrivalClass::kAnnouncement ? arrival.identifier : "";
}

// The longest wait for a block during the publish, in milliseconds; negative on failure.
double Run(const Settings& s, const std::string& server, int run) {
  const fs::path served = s.dir / "served.mpq";
  const fs::path ready = s.dir / "ready";
  fs::remove(served);
  fs::remove(ready);
  // Second names of the prepared files: each run's server sees them as new versions.
  fs::create_hard_link(s.dir / "old.mpq", served);

  std::vector<std::string> args = {
      server, "--file",       served.string(),        "--bind",       "127.0.0.1",   "--port",
      "0",    "--block-size", std::to_string(kBlock), "--ready-file", ready.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int port = 0;
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::ifstream in(ready);
    if (!(in >> port)) std::this_thread::sleep_for(10ms);
  }
  double longest = -1;
  double longest_before = 0;
  bool announced = false;
  const int fd = port ? Connect(port) : -1;
  if (fd >= 0) {
    const std::string old_id = tolvane::RecognizeArrival(Receive(fd)).identifier;
    Send(fd, tolvane::SizeRequest());
    Receive(fd);
    const fs::path next = s.dir / "served.new";
    fs::remove(next);
    fs::create_hard_link(s.dir / "new.mpq", next);

    const Clock::time_point start = Clock::now();
    Clock::time_point published = Clock::time_point::max();
    Clock::time_point next_probe = Clock::time_point::max();
    // The probe runs on a thread of its own: in a server that hashes on its event loop, the
    // probe's connection is what starts the hash, and its announcement waits for it.
    std::thread probe;
    std::atomic<bool> probed{false};
    std::string probe_id;
    longest = 0;
    while (!announced && Clock::now() - start < 60s) {
      if (Clock::now() >= next_probe && !probe.joinable()) {
        probed = false;
        probe = std::thread([&] {
          probe_id = Announcement(port);
          probed = true;
        });
      }
      const Clock::time_point asked = Clock::now();
      Send(fd, tolvane::ReadyMessage());
      std::int64_t got = 0;
      while (got < kBlock) {
        const std::string piece = Receive(fd);
        if (piece.empty()) break;
        got += static_cast<std::int64_t>(piece.size());
      }
      if (got < kBlock) break;
      const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      double& worst = asked >= published ? longest : longest_before;
      worst = std::max(worst, waited);
      std::this_thread::sleep_for(kThink);
      if (published == Clock::time_point::max() && Clock::now() - start >= 2s) {
        fs::rename(next, served);
        published = next_probe = Clock::now();
      }
      if (probe.joinable() && probed) {
        probe.join();
        announced = !probe_id.empty() && probe_id != old_id;
        next_probe = Clock::now() + 100ms;
      }
    }
    if (probe.joinable()) probe.join();
    ::close(fd);
    if (!announced) longest = -1;
  }
  ::kill(pid, SIGINT);
  ::waitpid(pid, nullptr, 0);
  std::printf("run %d, %s: longest wait for a block during the publish: %.1f ms (before: %.1f)\n",
              run, server.c_str(), longest, longest_before);
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--server") {
      s.server = value;
    } else if (option == "--yardstick") {
      s.yardstick = value;
    } else if (option == "--runs") {
      s.runs = std::atoi(value.c_str());
    } else if (option == "--size-mib") {
      s.size_mib = std::atoll(value.c_str());
    } else if (option == "--new-size-mib") {
      s.new_size_mib = std::atoll(value.c_str());
    } else if (option == "--dir") {
      s.dir = value;
    } else {
      std::fprintf(stderr, "patchd_publish: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (s.server.empty() || s.runs < 1) {
    std::fprintf(stderr,
                 "usage: patchd_publish --server PATH [--runs N] [--size-mib N] "
                 "[--new-size-mib N] [--dir DIR]\n");
    return 2;
  }
  if (s.dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / "patchd-publish-XXXXXX").string();
    s.dir = ::mkdtemp(pattern.data());
  }
  MakeFile(s.dir / "old.mpq", s.size_mib, 1);
  MakeFile(s.dir / "new.mpq", s.new_size_mib, 2);
  std::vector<std::string> servers = {s.server};
  if (!s.yardstick.empty()) servers.push_back(s.yardstick);
  std::vector<std::vector<double>> figures(servers.size());
  for (int run = 1; run <= s.runs; ++run) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const double longest = Run(s, servers[i], run);
      if (longest < 0) {
        std::fprintf(stderr, "patchd_publish: run %d of %s failed\n", run, servers[i].c_str());
        return 1;
      }
      figures[i].push_back(longest);
    }
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::vector<double>& f = figures[i];
    std::sort(f.begin(), f.end());
    std::printf("%s: longest wait median %.1f ms, spread %.1f to %.1f ms over %d runs\n",
                servers[i].c_str(), f[f.size() / 2], f.front(), f.back(), s.runs);
  }
  return 0;
}
