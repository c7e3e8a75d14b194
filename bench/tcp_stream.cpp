// The ceiling for one download on this machine: a plain TCP stream with no protocol on top.
//
//   tcp_stream serve --file PATH --port N [--bind ADDRESS] [--ready-file PATH]
//       sends the whole file with sendfile() to every connection, then closes it; runs until
//       killed
//   tcp_stream fetch --port N --out PATH [--host ADDRESS] [--no-sync]
//       reads everything into a buffer and writes each read to PATH, as the connector writes each
//       arrival, then makes the file durable (fdatasync) as the connector does on completion
//
// Both use 127.0.0.1 unless told otherwise (an IPv4 address).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each recv in Fetch asks for at most this much, so each write to the output file is at most 256
// KiB.
constexpr std::size_t kReadBuffer = 256 * 1024;

// Call it right after the failing call, while errno still describes that failure; exit code 1
// marks a runtime failure, 2 a usage or address error.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tcp_stream: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The host must be a dotted IPv4 literal, with no name lookup. The port is cut to 16 bits, so
// 65536 becomes 0, and port 0 lets the kernel pick one for serve.
sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "tcp_stream: not an IPv4 address: %s\n", host.c_str());
    std::exit(2);
  }
  return address;
}

// write may accept only part of the data, so the loop advances past what was written. EINTR
// retries; any other error returns false with errno left for Fail.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int Serve(const std::string& path, const std::string& host, int port,
          const std::string& ready_file) {
  // One descriptor serves every connection: sendfile is given its own offset, so the file position
  // is never shared between clients.
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) Fail(path.c_str());
  // The size is read once, so only the first st_size bytes are sent, even if the file grows later.
  struct stat info {};
  if (::fstat(file, &info) != 0) Fail("fstat");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in address = Address(host, port);
  // SO_REUSEADDR lets a restarted server bind while old connections on the port linger.
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    Fail("listen");
  }
  // Reading the bound address back yields the real port, which differs from the requested one when
  // --port is 0.
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  // Writing to a temporary name and renaming means a watcher never sees a partly written port
  // number.
  if (!ready_file.empty()) {
    const std::string temporary = ready_file + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) Fail(temporary.c_str());
    std::fprintf(out, "%d\n", ntohs(address.sin_port));
    std::fclose(out);
    if (std::rename(temporary.c_str(), ready_file.c_str()) != 0) Fail(ready_file.c_str());
  }

  // Connections are served one at a time; the next accept waits until the current file has been
  // sent.
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Fail("accept");
    }
    // sendfile advances offset itself and may send less than asked, hence the loop until st_size.
    off_t offset = 0;
    while (offset < info.st_size) {
      const ssize_t sent =
          ::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset));
      if (sent < 0 && errno == EINTR) continue;
      // A zero or failing send ends only this client; the server goes on accepting.
      if (sent <= 0) break;  // the client went away
    }
    ::close(client);
  }
}

// The output is created or truncated before connecting, so a failed connect leaves an empty file.
int Fetch(const std::string& host, int port, const std::string& out_path, bool sync) {
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) Fail(out_path.c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Address(host, port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect");
  }
  std::vector<char> buffer(kReadBuffer);
  long long total = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("recv");
    // recv returns 0 when the server closes after the last byte, which is the only end-of-file
    // signal.
    if (got == 0) break;
    if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(got))) Fail("write");
    total += got;
  }
  // With sync (the default) the data is made durable before close; --no-sync skips that step.
  if (sync && ::fdatasync(out) != 0) Fail("fdatasync");
  if (::close(out) != 0) Fail("close");
  ::close(fd);
  // The byte count is the only thing printed to stdout.
  std::printf("%lld\n", total);
  return 0;
}

}  // namespace

// Flags may come in any order; a flag that needs a value but is last falls through to "unknown
// argument". --port goes through atoi, so a non-numeric value gives 0, which fetch rejects.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tcp_stream serve|fetch [options] (see the source)\n");
    return 2;
  }
  const std::string mode = argv[1];
  std::string file, out, ready_file, host = "127.0.0.1";
  int port = 0;
  bool sync = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--file" && has_value) {
      file = argv[++i];
    } else if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--ready-file" && has_value) {
      ready_file = argv[++i];
    } else if ((arg == "--host" || arg == "--bind") && has_value) {
      host = argv[++i];
    } else if (arg == "--port" && has_value) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--no-sync") {
      sync = false;
    } else {
      std::fprintf(stderr, "tcp_stream: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  // Serve loops until the process is killed, so this return is not reached after a successful
  // listen.
  if (mode == "serve" && !file.empty()) return Serve(file, host, port, ready_file);
  if (mode == "fetch" && !out.empty() && port > 0) return Fetch(host, port, out, sync);
  std::fprintf(stderr, "tcp_stream: bad arguments\n");
  return 2;
}
