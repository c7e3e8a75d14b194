// The ceiling for one download by a Windows program: the plainest Winsock client there is. It
// connects, reads the whole stream with blocking recv of 256 KiB, writes each read with
// WriteFile, and makes the file durable with FlushFileBuffers, as the connector does before it
// installs a patch.
//
//   winsock_download HOST PORT OUT_PATH [--verify SHA256_HEX]
//
// With --verify it is the plainest download that verifies too, as the connector does with the
// default identifier: each read, once written, goes through a bounded queue to a second thread
// that hashes it with BCrypt's SHA-256, and the digest must equal SHA256_HEX (exit 3 otherwise).
// The time then ends when both the flush and the digest are done.
//
// Prints "bytes N", "seconds S" (from before the connect until the file is flushed and closed,
// and hashed with --verify) and with --verify "sha256 HEX". Pair it with `tcp_stream serve`,
// which sends a whole file to every connection.
#include <winsock2.h>
//
#include <bcrypt.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kReadBuffer = 256 * 1024;
// Reads the hasher may lag behind before the receiver waits: 4 MiB, as much as the connector
// keeps in flight, so memory stays flat in the patch size.
constexpr std::size_t kQueuedReads = 16;

// Ends at once, the hashing thread and all: a failed download is no figure.
[[noreturn]] void Fail(const char* what, int code) {
  std::fprintf(stderr, "winsock_download: %s failed (%d)\n", what, code);
  std::fflush(stderr);
  std::_Exit(1);
}

double Seconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Buffers go round between the receiver and the hasher: the receiver takes a free one, fills and
// writes it, hands it over; the hasher hashes it and gives it back. An empty buffer ends the
// stream.
class HashingQueue {
 public:
  HashingQueue() : buffers_(kQueuedReads) {
    for (auto& buffer : buffers_) {
      buffer.resize(kReadBuffer);
      free_.push_back(&buffer);
    }
  }

  std::vector<char>* TakeFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    std::vector<char>* buffer = free_.front();
    free_.pop_front();
    return buffer;
  }

  void Hand(std::vector<char>* buffer, int bytes) {
    {
      std::lock_guard lock(mutex_);
      full_.push_back({buffer, bytes});
    }
    changed_.notify_all();
  }

  // Runs on the hashing thread until an empty piece arrives; false when BCrypt failed.
  bool HashAll(std::array<UCHAR, 32>& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
              BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty(); });
        piece = full_.front();
        full_.pop_front();
      }
      if (piece.bytes == 0) break;
      ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(piece.buffer->data()),
                                static_cast<ULONG>(piece.bytes), 0) >= 0;
      {
        std::lock_guard lock(mutex_);
        free_.push_back(piece.buffer);
      }
      changed_.notify_all();
    }
    ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
  }

 private:
  struct Piece {
    std::vector<char>* buffer = nullptr;
    int bytes = 0;
  };
  std::vector<std::vector<char>> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>*> free_;
  std::deque<Piece> full_;
};

std::string Hex(const std::array<UCHAR, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const UCHAR byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool WriteAll(HANDLE file, const char* data, int bytes) {
  DWORD written = 0;
  return WriteFile(file, data, static_cast<DWORD>(bytes), &written, nullptr) &&
         written == static_cast<DWORD>(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const bool verify = argc == 6 && std::strcmp(argv[4], "--verify") == 0;
  if (argc != 4 && !verify) {
    std::fprintf(stderr, "usage: winsock_download HOST PORT OUT_PATH [--verify SHA256_HEX]\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup", 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  if (const int error = getaddrinfo(argv[1], argv[2], &hints, &address); error != 0) {
    Fail("getaddrinfo", error);
  }
  const HANDLE file = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("CreateFile", static_cast<int>(GetLastError()));
  std::vector<char> buffer(kReadBuffer);
  HashingQueue queue;
  std::array<UCHAR, 32> digest{};
  bool hashed = false;

  const double start = Seconds();
  std::thread hasher;
  if (verify) hasher = std::thread([&] { hashed = queue.HashAll(digest); });
  const SOCKET s = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) Fail("socket", WSAGetLastError());
  if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
    Fail("connect", WSAGetLastError());
  }
  long long total = 0;
  for (;;) {
    std::vector<char>* into = verify ? queue.TakeFree() : &buffer;
    const int got = recv(s, into->data(), kReadBuffer, 0);
    if (got == 0) break;
    if (got < 0) Fail("recv", WSAGetLastError());
    if (!WriteAll(file, into->data(), got)) {
      Fail("WriteFile", static_cast<int>(GetLastError()));
    }
    if (verify) queue.Hand(into, got);
    total += got;
  }
  if (!FlushFileBuffers(file)) Fail("FlushFileBuffers", static_cast<int>(GetLastError()));
  CloseHandle(file);
  if (verify) {
    queue.Hand(nullptr, 0);
    hasher.join();
  }
  const double elapsed = Seconds() - start;
  closesocket(s);
  freeaddrinfo(address);
  WSACleanup();
  std::printf("bytes %lld\nseconds %.6f\n", total, elapsed);
  if (!verify) return 0;
  if (!hashed) Fail("BCrypt SHA-256", 0);
  std::printf("sha256 %s\n", Hex(digest).c_str());
  if (Hex(digest) != argv[5]) {
    std::fprintf(stderr, "winsock_download: the file is not its announced SHA-256 %s\n", argv[5]);
    return 3;
  }
  return 0;
}
