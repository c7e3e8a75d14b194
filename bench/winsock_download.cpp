// The ceiling for one download by a Windows program: the plainest Winsock client there is. It
// connects, reads the whole stream with blocking recv of 256 KiB, writes each read with
// WriteFile, and makes the file durable with FlushFileBuffers, as the connector does before it
// installs a patch.
//
//   winsock_download HOST PORT OUT_PATH
//
// Prints "bytes N" and "seconds S" (from before the connect until the file is flushed and
// closed). Pair it with `tcp_stream serve`, which sends a whole file to every connection.
#include <winsock2.h>
//
#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kReadBuffer = 256 * 1024;

int Fail(const char* what, int code) {
  std::fprintf(stderr, "winsock_download: %s failed (%d)\n", what, code);
  return 1;
}

double Seconds() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: winsock_download HOST PORT OUT_PATH\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return Fail("WSAStartup", 0);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  if (const int error = getaddrinfo(argv[1], argv[2], &hints, &address); error != 0) {
    return Fail("getaddrinfo", error);
  }
  const HANDLE file = CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail("CreateFile", static_cast<int>(GetLastError()));
  std::vector<char> buffer(kReadBuffer);

  const double start = Seconds();
  const SOCKET s = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return Fail("socket", WSAGetLastError());
  if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
    return Fail("connect", WSAGetLastError());
  }
  long long total = 0;
  for (;;) {
    const int got = recv(s, buffer.data(), kReadBuffer, 0);
    if (got == 0) break;
    if (got < 0) return Fail("recv", WSAGetLastError());
    DWORD written = 0;
    if (!WriteFile(file, buffer.data(), static_cast<DWORD>(got), &written, nullptr) ||
        written != static_cast<DWORD>(got)) {
      return Fail("WriteFile", static_cast<int>(GetLastError()));
    }
    total += got;
  }
  if (!FlushFileBuffers(file)) return Fail("FlushFileBuffers", static_cast<int>(GetLastError()));
  CloseHandle(file);
  const double elapsed = Seconds() - start;
  closesocket(s);
  freeaddrinfo(address);
  WSACleanup();
  std::printf("bytes %lld\nseconds %.6f\n", total, elapsed);
  return 0;
}
