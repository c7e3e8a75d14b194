// Component tests: the real tolvane-patchd on 127.0.0.1 and a small blocking client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cipher/qvcrypto.h"
#include "server/patch_file.h"
#include "session/signed_identifier.h"

// Declared so that posix_spawn hands the test process's own environment to the server.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same seed always gives the same bytes, so each test's content is reproducible; each 32-bit
// draw is cut down to one char.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when WriteFile returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Expected identifiers are computed with the library's own HashFileContents over a memfd holding
// the bytes, so the tests compare against exactly the text it produces.
std::string Sha256Hex(const std::string& bytes) {
  const int fd = ::memfd_create("content", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string hex = tolvane::patchd::HashFileContents(fd, static_cast<std::int64_t>(bytes.size()));
  ::close(fd);
  return hex;
}

// Every control message in both directions goes through this one key. Tests also compare raw
// server output with Encipher results byte for byte, as in the check that no block ends with
// Encipher("DONE-").
std::string Encipher(std::string_view plain) {
  return tolvane::QVcrypto::EncipherBytes(plain, u"M7QRTA");
}

// ReceiveArrival deciphers only bytes made up entirely of digits, 'Q' and 'V'; anything else is
// taken as plain. An empty string passes.
bool InAlphabet(std::string_view bytes) {
  for (char c : bytes) {
    if (!((c >= '0' && c <= '9') || c == 'Q' || c == 'V')) return false;
  }
  return true;
}

// What the connector makes of one arrival: a control message's plain text, or content.
struct Arrival {
  // The raw arrival; Download appends these bytes, never text, so content that happens to fall in
  // the alphabet is not altered by deciphering.
  std::string bytes;
  std::string text;  // deciphered when in the cipher alphabet
  // A prefix match, so the arrival "SIZE-2500" is Is("SIZE-").
  bool Is(std::string_view prefix) const { return text.starts_with(prefix); }
  // Only the messages the server sends; REDY- and RESM- travel from client to server and are not
  // counted here.
  bool IsControl() const { return Is("HASH-") || Is("SIZE-") || Is("DONE-"); }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "patchd-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern's buffer, and path_ is built from that rewritten
    // name.
    path_ = ::mkdtemp(pattern.data());
  }
  // Removing the whole tree deletes every patch, signature, ready file, log and events file a test
  // wrote.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The server binary, started on a free loopback port and stopped with SIGTERM.
class Server {
 public:
  // With `log`, the server's stderr goes to that file.
  Server(const fs::path& file, std::vector<std::string> extra = {},
         const char* program = TOLVANE_PATCHD, const fs::path& log = {}) {
    // The static counter gives each Server its own ready file, so a test that starts several
    // servers in one directory never reads an earlier server's port.
    ready_ = file.parent_path() / ("ready-" + std::to_string(++count_));
    // Port 0 lets the server pick a free port, which it writes to the ready file that the loop
    // below polls.
    std::vector<std::string> args = {program,  "--file",       file.string(),
                                     "--bind", "127.0.0.1",    "--port",
                                     "0",      "--ready-file", ready_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!log.empty()) {
      // Descriptor 2 is reopened on the log before the program starts, truncating it, so each
      // server's log holds only its own output.
      posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    // On a spawn failure pid_ stays -1, the polling loop is skipped and port() returns 0, which is
    // what the ASSERT_NE(server.port(), 0) checks catch.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Polls up to 1000 times at 10 ms, about 10 s; a missing or still-empty file fails the
    // extraction and is retried.
    for (int i = 0; i < 1000 && port_ == 0 && pid_ > 0; ++i) {
      std::ifstream in(ready_);
      if (!(in >> port_)) std::this_thread::sleep_for(10ms);
    }
  }
  ~Server() {
    // Skipped after Wait, which sets pid_ to -1. Clients declared after the Server are destroyed
    // first, so their connections are already closed when SIGTERM arrives.
    if (pid_ > 0) Stop(SIGTERM);
  }
  int port() const { return port_; }

  // The exit status after the signal, or -1.
  int Stop(int signal) {
    Signal(signal);
    // Stop is just Signal followed by Wait; tests that must act between the two steps call them
    // separately.
    return Wait();
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status once the server ends, or -1.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal gives -1, so EXPECT_EQ(Stop(...), 0) checks that the server caught the
    // signal and exited with status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Shared by every Server in the test process, so names stay distinct across tests as well.
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path ready_;
};

class Client {
 public:
  explicit Client(int port) {
    // A blocking socket; a failed connect only leaves connected_ false, which WaitUntilRefused
    // reads.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead of
    // raising SIGPIPE in the test process. A failed ASSERT returns only from Send.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void SendEnciphered(std::string_view plain) { Send(Encipher(plain)); }

  // Whatever is there once something arrives; nullopt at the end of the stream (or a reset)
  // or when nothing came within `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    // A poll result of 0 (timeout) or -1 (error) is the only path that sets timed_out_, so callers
    // can tell silence apart from the end of the stream.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) {
      timed_out_ = true;
      return std::nullopt;
    }
    timed_out_ = false;
    // One recv of up to 64 KiB: an arrival is whatever the kernel has buffered, which may merge
    // several server writes or hold part of one. Tests that need exact bytes use ReceiveExactly.
    char buffer[1 << 16];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    // Both 0 (orderly close) and a negative result (such as a reset) give nullopt with timed_out_
    // false.
    if (got <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  bool timed_out() const { return timed_out_; }

  Arrival ReceiveArrival() {
    Arrival arrival;
    // After the end of the stream or a 10 s silence, bytes is empty; Download reads that as the
    // connection ending.
    arrival.bytes = Receive().value_or("");
    arrival.text = InAlphabet(arrival.bytes)
                       ? tolvane::QVcrypto::DecipherBytes(arrival.bytes, u"M7QRTA")
                       : arrival.bytes;
    return arrival;
  }

  // The conversation up to the size: the announcement, the size request, the size.
  Arrival AskSize() {
    // The HASH- announcement is read and discarded; the SIZE- reply is returned, so callers go on
    // with REDY- or RESM-.
    ReceiveArrival();
    SendEnciphered("SIZE-");
    return ReceiveArrival();
  }

  // Exactly `size` bytes, however they arrive.
  std::string ReceiveExactly(std::size_t size) {
    std::string bytes;
    // Returns short if the stream ends or 10 s pass with nothing, so a comparison fails rather
    // than hangs. It can return more than size when the last arrival runs past it.
    while (bytes.size() < size) {
      auto more = Receive();
      if (!more) break;
      bytes += *more;
    }
    return bytes;
  }

  void Close() {
    ::close(fd_);
    // With -1 the destructor's close cannot hit a descriptor number that has since been reused for
    // something else.
    fd_ = -1;
  }

  // True when the server ends the connection.
  bool Closed() {
    // Reads and drops whatever still comes. It returns true on end of stream or a reset, and false
    // after 10 s of silence, meaning the server kept the connection open.
    for (;;) {
      auto more = Receive();
      if (!more) return !timed_out_;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
};

// True once connecting to `port` is refused: the server no longer listens.
bool WaitUntilRefused(int port) {
  // 500 attempts at 10 ms, about 5 s. Each attempt is a temporary Client that is closed at once,
  // so a successful connection is not held open.
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (!Client(port).connected()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The connector's side of a download from the first byte: one REDY- per arrival of content,
// until "DONE-" arrives on its own. Fails the test on anything else. `think` is the time the
// connector spends on each arrival after acknowledging it (its window updates, its file write).
std::string Download(Client& client, std::string* id = nullptr,
                     std::chrono::milliseconds think = 0ms) {
  const Arrival hash = client.ReceiveArrival();
  EXPECT_TRUE(hash.Is("HASH-")) << hash.bytes;
  // The min keeps substr in range, so an empty or short arrival yields an empty id instead of
  // throwing.
  if (id) *id = hash.text.substr(std::min<std::size_t>(5, hash.text.size()));
  client.SendEnciphered("SIZE-");
  const Arrival size = client.ReceiveArrival();
  EXPECT_TRUE(size.Is("SIZE-")) << size.bytes;
  client.SendEnciphered("REDY-");
  std::string content;
  for (;;) {
    const Arrival arrival = client.ReceiveArrival();
    // An empty arrival means the stream ended or nothing came within 10 s.
    if (arrival.bytes.empty()) {
      ADD_FAILURE() << "connection ended after " << content.size() << " bytes";
      break;
    }
    // The check is on deciphered text, so "DONE-" counts only when the whole arrival is one
    // enciphered message.
    if (arrival.Is("DONE-")) break;
    // A content arrival whose text began with a control prefix would be taken for that message by
    // the connector.
    EXPECT_FALSE(arrival.IsControl()) << arrival.text.substr(0, 20);
    // "DONE-" stuck to the end of content would corrupt the patch file.
    EXPECT_FALSE(arrival.bytes.ends_with(Encipher("DONE-"))) << "DONE- behind a block";
    content += arrival.bytes;
    // One REDY- per arrival, not per block: a block that comes in two arrivals earns two requests,
    // which is what the split-write and DONE- ordering tests depend on.
    client.SendEnciphered("REDY-");
    std::this_thread::sleep_for(think);
  }
  // The SIZE- reply must name the byte count actually received, e.g. "SIZE-3000" after 3000 bytes.
  EXPECT_EQ(size.text, "SIZE-" + std::to_string(content.size()));
  return content;
}

class PatchServerTest : public ::testing::Test {
 protected:
  // Writes name.new and renames it over the path, so the path never holds a half-written file and
  // each publish replaces the file in one step.
  fs::path Publish(const std::string& bytes, const std::string& name = "patch.mpq") {
    const fs::path path = dir_.path() / name;
    const fs::path temporary = dir_.path() / (name + ".new");
    WriteFile(temporary, bytes);
    fs::rename(temporary, path);
    return path;
  }

  TempDir dir_;
};

// The test server's faults, which the shipped one refuses.
using FaultServerTest = PatchServerTest;

TEST_F(PatchServerTest, DownloadsTheWholeFileInAnyBlockSize) {
  struct Case {
    int block;
    std::size_t size;
  };
  // Seeded by the block size. The cases cover one byte per block (3000 rounds), 25500 = 25 blocks
  // of 1000 plus one of 500, exactly 3 blocks, 300000 = 4 blocks of 65536 plus 37856, an empty
  // file, and a single short block.
  for (const Case c : {Case{1, 3000}, Case{1000, 25500}, Case{1000, 3000}, Case{65536, 300000},
                       Case{65536, 0}, Case{1000, 1}}) {
    const std::string content = RandomBytes(c.size, c.block);
    Server server(Publish(content), {"--block-size", std::to_string(c.block)});
    ASSERT_NE(server.port(), 0);
    Client client(server.port());
    std::string id;
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print the binary content.
    EXPECT_TRUE(Download(client, &id) == content) << "block " << c.block << ", size " << c.size;
    EXPECT_EQ(id, Sha256Hex(content));
  }
}

TEST_F(PatchServerTest, NoBlockStartsLikeAControlMessage) {
  // A text patch full of what the connector would take for control messages.
  std::string content = "x";
  // "x" followed by 30 copies of the 15-byte string. With block 6 the second block starts at
  // offset 6, at "HASH-"; with block 16 it starts at offset 16, at "DONE-". Download would stop
  // early or fail on any arrival read that way.
  for (int i = 0; i < 30; ++i) content += "DONE-HASH-SIZE-";
  for (const int block : {6, 7, 16}) {
    Server server(Publish(content), {"--block-size", std::to_string(block)});
    Client client(server.port());
    EXPECT_TRUE(Download(client) == content) << block;
  }
}

TEST_F(PatchServerTest, ResumesFromTheRequestedByte) {
  const std::string content = RandomBytes(2500, 7);
  Server server(Publish(content), {"--block-size", "1000"});
  // For k = 1234 the first block is 1000 bytes and the second 266. For k = 2499 it is 1 byte and
  // then 0, since ReceiveExactly(0) and substr(2500, 1000) are both empty.
  for (const std::size_t k : {std::size_t{0}, std::size_t{1234}, std::size_t{2499}}) {
    Client client(server.port());
    EXPECT_TRUE(client.ReceiveArrival().Is("HASH-"));
    client.SendEnciphered("SIZE-");
    EXPECT_EQ(client.ReceiveArrival().text, "SIZE-2500");
    client.SendEnciphered("RESM-" + std::to_string(k));
    // The first block counts from the resume offset, not from a multiple of the block size.
    const std::size_t first = std::min<std::size_t>(1000, content.size() - k);
    EXPECT_TRUE(client.ReceiveExactly(first) == content.substr(k, first)) << k;
    client.SendEnciphered("REDY-");
    EXPECT_TRUE(client.ReceiveExactly(std::min<std::size_t>(1000, content.size() - k - first)) ==
                content.substr(k + first, 1000))
        << k;
  }
  // A client that already holds everything is told it is done.
  Client client(server.port());
  // Only the announcement is read, and RESM- comes without a SIZE- request before it.
  client.ReceiveArrival();
  client.SendEnciphered("RESM-2500");
  // A resume at exactly the size, 2500, gets DONE- in place of content.
  EXPECT_TRUE(client.ReceiveArrival().Is("DONE-"));
}

TEST_F(PatchServerTest, AnswersEachOfMergedOrSplitRequests) {
  const std::string content = RandomBytes(5000, 3);
  Server server(Publish(content), {"--block-size", "1000"});
  Client client(server.port());
  client.AskSize();
  // Two requests in one send must be answered with two blocks.
  client.Send(Encipher("REDY-") + Encipher("REDY-"));
  EXPECT_TRUE(client.ReceiveExactly(2000) == content.substr(0, 2000));
  // One request cut in two sends is answered once.
  const std::string ready = Encipher("REDY-");
  // The request is cut inside one message, so the server has to keep the partial input until the
  // rest arrives.
  client.Send(ready.substr(0, 9));
  // The pause makes the two halves arrive as separate reads on the server.
  std::this_thread::sleep_for(50ms);
  client.Send(ready.substr(9));
  EXPECT_TRUE(client.ReceiveExactly(1000) == content.substr(2000, 1000));
  client.SendEnciphered("REDY-");
  EXPECT_TRUE(client.ReceiveExactly(1000) == content.substr(3000, 1000));
}

TEST_F(PatchServerTest, DoneWaitsUntilTheLastBlockIsAcknowledged) {
  // Two REDY- in one read (the connector's answer to a block that came in two arrivals): the
  // second asks past the end, but the connector has not even seen the last block yet.
  const std::string content = RandomBytes(1000, 4);
  // One 1000-byte file makes the second REDY- a request past the end.
  Server server(Publish(content), {"--block-size", "1000"});
  Client client(server.port());
  client.AskSize();
  client.Send(Encipher("REDY-") + Encipher("REDY-"));
  // By now the server has handled both requests, so anything it sent in reply is already buffered.
  std::this_thread::sleep_for(300ms);  // a slow connector: everything sent is waiting by now
  // A single arrival equal to the content proves nothing, DONE- in particular, was sent after the
  // block.
  EXPECT_TRUE(client.Receive() == content);
  client.SendEnciphered("REDY-");
  // DONE- goes out only for the REDY- that comes after the last block.
  EXPECT_TRUE(client.ReceiveArrival().Is("DONE-"));
}

TEST_F(PatchServerTest, BadInputEndsOnlyThatConnection) {
  const std::string content = RandomBytes(20000, 11);
  Server server(Publish(content), {"--block-size", "1000"});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case is sent by a second client at the same stage as a healthy one. The oversized input
  // is 8192 digits, all within the cipher alphabet; RESM-20001 is one byte past the 20000-byte
  // file.
  const Case cases[] = {
      {"garbage", "GET / HTTP/1.0\r\n\r\n"},           {"oversized", std::string(8192, '7')},
      {"resume past the end", Encipher("RESM-20001")}, {"negative resume", Encipher("RESM--1")},
      {"unknown message", Encipher("HELO-")},
  };
  // All cases share one server, so each one also checks that the earlier bad connections left it
  // serving.
  for (const Case& c : cases) {
    Client good(server.port());
    EXPECT_TRUE(good.ReceiveArrival().Is("HASH-"));
    good.SendEnciphered("SIZE-");
    good.ReceiveArrival();

    Client bad(server.port());
    bad.ReceiveArrival();
    bad.SendEnciphered("SIZE-");
    bad.ReceiveArrival();
    bad.Send(c.bytes);
    EXPECT_TRUE(bad.Closed()) << c.name;

    // 19000 resumes at the last block, so the healthy client gets 1000 bytes and then DONE-.
    good.SendEnciphered("RESM-19000");
    EXPECT_TRUE(good.ReceiveExactly(1000) == content.substr(19000)) << c.name;
    good.SendEnciphered("REDY-");
    EXPECT_TRUE(good.ReceiveArrival().Is("DONE-")) << c.name;
  }
}

TEST_F(PatchServerTest, PlainModeSendsReadableMessages) {
  // --plain changes only what the server writes: the client still sends enciphered requests, and
  // the raw replies are compared directly.
  Server server(Publish("0123456789"), {"--plain", "--id", "1.14d build 7"});
  Client client(server.port());
  EXPECT_EQ(client.Receive().value_or(""), "HASH-1.14d build 7");
  client.SendEnciphered("SIZE-");
  EXPECT_EQ(client.Receive().value_or(""), "SIZE-10");
  client.SendEnciphered("REDY-");
  EXPECT_EQ(client.Receive().value_or(""), "0123456789");
  client.SendEnciphered("REDY-");
  EXPECT_EQ(client.Receive().value_or(""), "DONE-");
}

// The identifier new connections are announced, once it is `id` (a new version is hashed in
// the background); empty if it never is.
std::string WaitForAnnouncement(int port, const std::string& id) {
  // Up to 600 probes at 50 ms, about 30 s. Each probe reads one announcement and disconnects.
  // Returning id or "" lets ASSERT_EQ show both values.
  for (int attempt = 0; attempt < 600; ++attempt) {
    Client probe(port);
    const Arrival hash = probe.ReceiveArrival();
    if (hash.text == "HASH-" + id) return id;
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

TEST_F(PatchServerTest, ANewFileIsANewPatchWhileDownloadsInFlightKeepTheirs) {
  const std::string old_content = RandomBytes(4000, 1);
  const std::string new_content = RandomBytes(4000, 2);
  const fs::path path = Publish(old_content);
  Server server(path, {"--block-size", "1000"});

  // This connection starts on the old file and has one of its four blocks before the new file is
  // published.
  Client early(server.port());
  const Arrival old_hash = early.ReceiveArrival();
  EXPECT_EQ(old_hash.text, "HASH-" + Sha256Hex(old_content));
  early.SendEnciphered("SIZE-");
  early.ReceiveArrival();
  early.SendEnciphered("REDY-");
  std::string early_content = early.ReceiveExactly(1000);

  Publish(new_content);
  // New connections see the new hash only after the server has finished hashing the file in the
  // background.
  ASSERT_EQ(WaitForAnnouncement(server.port(), Sha256Hex(new_content)), Sha256Hex(new_content));
  Client late(server.port());
  std::string late_id;
  EXPECT_TRUE(Download(late, &late_id) == new_content);
  EXPECT_EQ(late_id, Sha256Hex(new_content));

  // The remaining three blocks are fetched after the replacement, and the test expects the old
  // file's bytes.
  for (int block = 1; block < 4; ++block) {
    early.SendEnciphered("REDY-");
    early_content += early.ReceiveExactly(1000);
  }
  EXPECT_TRUE(early_content == old_content);
}

TEST_F(PatchServerTest, PublishingALargeFileHoldsUpNoDownload) {
  // A client downloads block by block while a 1 GiB file is published and new clients keep
  // connecting. The new file is hashed off the event loop: meanwhile the download goes on and
  // new clients are announced the old patch; then they are announced the new one.
  const std::string old_content = RandomBytes(4'000'000, 14);
  const fs::path path = Publish(old_content);
  Server server(path, {"--block-size", "1000"});
  Client downloading(server.port());
  downloading.AskSize();
  std::size_t received = 0;
  const auto next_block = [&] {
    downloading.SendEnciphered("REDY-");
    const std::optional<std::string> block = downloading.Receive();
    ASSERT_TRUE(block.has_value()) << "after " << received << " bytes";
    EXPECT_TRUE(old_content.compare(received, block->size(), *block) == 0);
    received += block->size();
  };
  next_block();

  const fs::path large = dir_.path() / "large.new";
  std::ofstream(large, std::ios::binary) << "a new patch";
  // The file is extended with resize_file to 2^30 bytes without writing them, yet hashing has to
  // read them all, which keeps the hash running long enough to observe.
  fs::resize_file(large, std::uint64_t{1} << 30);
  fs::rename(large, path);

  const std::string old_id = "HASH-" + Sha256Hex(old_content);
  int blocks_while_hashing = 0;
  // Every probe that still sees the old identifier is followed by one block for the downloading
  // client. The loop ends on the first probe that sees a different announcement.
  for (int attempt = 0; attempt < 3000; ++attempt) {
    Client probe(server.port());
    const Arrival hash = probe.ReceiveArrival();
    ASSERT_TRUE(hash.Is("HASH-"));
    if (hash.text != old_id) break;
    next_block();
    ++blocks_while_hashing;
    std::this_thread::sleep_for(5ms);
  }
  // Zero would mean the first probe after the rename already saw the new patch, so the download
  // had no chance to progress while the hash ran.
  EXPECT_GT(blocks_while_hashing, 0) << "the new file was hashed while the download waited";
  Client late(server.port());
  const Arrival hash = late.ReceiveArrival();
  EXPECT_TRUE(hash.Is("HASH-") && hash.text != old_id) << "the new file was never announced";
  // The download already in progress still gets old bytes after the new patch is announced.
  next_block();
}

TEST_F(PatchServerTest, SigintStopsAtOnceAsDoesSigtermWithoutDrainTime) {
  struct Case {
    int signal;
    std::vector<std::string> options;
  };
  // SIGINT alone, and SIGTERM with a drain time of 0, must both close a connection that is partway
  // through its download.
  for (const Case& c : {Case{SIGINT, {}}, Case{SIGTERM, {"--drain-seconds", "0"}}}) {
    std::vector<std::string> options = {"--block-size", "1000"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Server server(Publish(RandomBytes(100000, 5)), options);
    Client client(server.port());
    client.AskSize();
    client.SendEnciphered("REDY-");
    client.ReceiveExactly(1000);
    // Status 0 means the server handled the signal and exited normally rather than being killed by
    // it.
    EXPECT_EQ(server.Stop(c.signal), 0) << c.signal;
    EXPECT_TRUE(client.Closed());
  }
}

TEST_F(PatchServerTest, SigtermLetsDownloadsInFlightFinishButTakesNoNewOnes) {
  const std::string content = RandomBytes(5000, 15);
  Server server(Publish(content), {"--block-size", "1000"});
  Client client(server.port());
  client.AskSize();
  client.SendEnciphered("REDY-");
  std::string received = client.ReceiveExactly(1000);

  // Signal without Wait: the server must go on serving while the test checks it.
  server.Signal(SIGTERM);
  // The listener closes first, yet the existing connection below still completes.
  EXPECT_TRUE(WaitUntilRefused(server.port()));
  while (received.size() < content.size()) {
    client.SendEnciphered("REDY-");
    received += client.ReceiveExactly(1000);
  }
  client.SendEnciphered("REDY-");
  EXPECT_TRUE(client.ReceiveArrival().Is("DONE-"));
  EXPECT_TRUE(received == content);
  // The server exits only after its last connection ends, so Wait is called after the client
  // closes.
  client.Close();
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(PatchServerTest, DrainTimeOverClosesWhatIsLeftAfterItsBytes) {
  const std::string content = RandomBytes(500000, 16);
  // 100000-byte blocks with a 1 s drain: the connection is still open when the drain time runs
  // out.
  Server server(Publish(content), {"--block-size", "100000", "--drain-seconds", "1"});
  Client client(server.port());
  client.AskSize();
  client.SendEnciphered("REDY-");
  // The client falls silent with the block unread; the server must not throw it away.
  std::this_thread::sleep_for(100ms);
  server.Signal(SIGTERM);
  // All of the block that was requested before the signal must arrive before the close.
  EXPECT_TRUE(client.ReceiveExactly(100000) == content.substr(0, 100000));
  // The connection then closes on its own, within the 10 s Receive limit.
  EXPECT_TRUE(client.Closed()) << "open after the drain time";
  EXPECT_EQ(server.Wait(), 0);
}

TEST_F(FaultServerTest, CutsTheFirstConnectionsOnly) {
  const std::string content = RandomBytes(5000, 9);
  // The faults build cuts each of the first 2 connections after 2500 bytes.
  Server server(Publish(content),
                {"--block-size", "1000", "--cut-after", "2500", "--cut-connections", "2"},
                TOLVANE_PATCHD_FAULTS);
  for (int connection = 0; connection < 2; ++connection) {
    Client client(server.port());
    client.AskSize();
    client.SendEnciphered("REDY-");
    std::string received;
    // Keeps asking until the stream ends, so the cut is observed whatever the block boundaries.
    while (auto more = client.Receive()) {
      received += *more;
      client.SendEnciphered("REDY-");
    }
    // Not timed out means the server closed the connection; it did not go silent.
    EXPECT_FALSE(client.timed_out());
    EXPECT_TRUE(received == content.substr(0, 2500)) << received.size();
  }
  // A third connection is past the cut count and gets the whole file.
  Client third(server.port());
  EXPECT_TRUE(Download(third) == content);
}

TEST_F(FaultServerTest, StallsTheFirstConnectionButKeepsItOpen) {
  const std::string content = RandomBytes(5000, 10);
  Server server(Publish(content), {"--block-size", "1000", "--stall-after", "1500"},
                TOLVANE_PATCHD_FAULTS);
  Client stalled(server.port());
  stalled.ReceiveArrival();
  stalled.SendEnciphered("SIZE-");
  stalled.ReceiveArrival();
  stalled.SendEnciphered("REDY-");
  EXPECT_TRUE(stalled.ReceiveExactly(1000) == content.substr(0, 1000));
  stalled.SendEnciphered("REDY-");
  // The stall at 1500 bytes shortens the second block to 500 bytes.
  EXPECT_TRUE(stalled.ReceiveExactly(500) == content.substr(1000, 500));
  stalled.SendEnciphered("REDY-");
  // After that nothing comes, and the connection remains open.
  EXPECT_FALSE(stalled.Receive(300ms).has_value());
  EXPECT_TRUE(stalled.timed_out()) << "the connection was closed";

  // The next connection is served in full while the stalled one stays connected.
  Client next(server.port());
  EXPECT_TRUE(Download(next) == content);
}

TEST_F(FaultServerTest, SplitWritesStillEndWithDoneOnItsOwn) {
  // Each block comes in two arrivals, so the connector sends two REDY- per block and the
  // server runs ahead of it: "DONE-" must still not land behind the last block. The connector
  // here is slower than the pause between the halves, as a busy window can be.
  struct Case {
    int block;
    std::size_t size;
  };
  // 40 bytes in 2-byte blocks gives 20 blocks of two 1-byte arrivals; 5000 in 999-byte blocks
  // gives 5 full blocks and a 5-byte one; 20480 is exactly 5 blocks of 4096.
  for (const auto [block, size] : {Case{2, 40}, Case{999, 5000}, Case{4096, 20480}}) {
    const std::string content = RandomBytes(size, block);
    Server server(Publish(content), {"--block-size", std::to_string(block), "--split-writes"},
                  TOLVANE_PATCHD_FAULTS);
    Client client(server.port());
    // With 30 ms of think time per arrival, the server has answered both requests for a block
    // before the client reads the second half.
    EXPECT_TRUE(Download(client, nullptr, 30ms) == content) << block;
  }
}

TEST_F(FaultServerTest, MergeWritesAnswersTwoPendingRequestsTogether) {
  const std::string content = RandomBytes(3500, 12);
  Server server(Publish(content), {"--block-size", "1000", "--merge-writes"},
                TOLVANE_PATCHD_FAULTS);
  Client client(server.port());
  client.AskSize();
  // With --merge-writes, both pending requests are answered by one 2000-byte write.
  client.Send(Encipher("REDY-") + Encipher("REDY-"));
  EXPECT_TRUE(client.ReceiveExactly(2000) == content.substr(0, 2000));
  // The second pair covers 2000–3000 and the short last block 3000–3500, so 1500 bytes.
  client.Send(Encipher("REDY-") + Encipher("REDY-"));
  EXPECT_TRUE(client.ReceiveExactly(1500) == content.substr(2000));
  // One more REDY- after the last block gets DONE-.
  client.SendEnciphered("REDY-");
  EXPECT_TRUE(client.ReceiveArrival().Is("DONE-"));

  // A fresh connection on the same server still downloads the whole file in the usual per-block
  // way.
  Client whole(server.port());
  EXPECT_TRUE(Download(whole) == content);
}

// A free TCP port on the loopback interface (free a moment ago).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// What a command prints on its standard output.
std::string Output(const std::string& command) {
  std::string out;
  // popen runs the command through the shell, so callers can use pipes and redirections. Only
  // standard output is captured.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  // fread returns 0 at end of file or on error, which ends the loop.
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

// The samples at `url`, scraped with curl and read by the Prometheus client library's parser:
// name{labels} -> value. Empty when either refuses.
std::map<std::string, double> Scrape(const std::string& url) {
  std::map<std::string, double> samples;
  // curl -f turns an HTTP error into no output, so samples stays empty. Tests read it with
  // operator[], which yields 0 for any missing series.
  std::istringstream lines(Output("curl -sSf --max-time 10 " + url +
                                  " | /usr/bin/python3 " TOLVANE_SOURCE_DIR
                                  "/tests/server/parse_metrics.py"));
  // Label values may hold blanks; the value is after the last one.
  for (std::string line; std::getline(lines, line);) {
    // The value follows the last blank: in `name{id="build 7"} 1`, everything up to that blank is
    // the key and " 1" goes to stod, which skips the leading space.
    const std::size_t blank = line.rfind(' ');
    if (blank != std::string::npos) samples[line.substr(0, blank)] = std::stod(line.substr(blank));
  }
  return samples;
}

TEST_F(PatchServerTest, MetricsCountWhatHappened) {
  const std::string content = RandomBytes(5000, 17);
  const int metrics_port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  // A fixed --id containing quotes, so the patch_info label carries them and no hash is taken.
  Server server(Publish(content), {"--block-size", "1000", "--id", "build \"7\"", "--metrics",
                                   "127.0.0.1:" + std::to_string(metrics_port)});
  // Taken after the server started, so the publish timestamp can only be earlier; the check below
  // allows 60 s of slack.
  const auto published = std::chrono::system_clock::now();
  {
    Client whole(server.port());
    EXPECT_TRUE(Download(whole) == content);
  }
  {
    Client resumed(server.port());
    resumed.AskSize();
    resumed.SendEnciphered("RESM-3500");
    EXPECT_TRUE(resumed.ReceiveExactly(1000) == content.substr(3500, 1000));
  }
  {
    // Leaves with the last byte, before "DONE-": the download is complete all the same.
    Client finished(server.port());
    // RESM-4500 gets the last 500 bytes, so this connection has the whole file although it closes
    // before reading DONE-.
    finished.AskSize();
    finished.SendEnciphered("RESM-4500");
    EXPECT_TRUE(finished.ReceiveExactly(500) == content.substr(4500));
  }
  {
    Client bad(server.port());
    bad.ReceiveArrival();
    bad.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(bad.Closed());
  }
  // Kept open through the scrape; it is the one connection the open gauge should count.
  Client open(server.port());
  open.ReceiveArrival();

  std::map<std::string, double> m;
  // Up to 200 scrapes at 20 ms, until the server has registered the other four connections
  // closing.
  for (int attempt = 0; attempt < 200; ++attempt) {
    m = Scrape(url);
    if (m["tolvane_patchd_connections_open{}"] == 1) break;  // the others' ends are counted
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(m["tolvane_patchd_connections_open{}"], 1);
  // Five connections were accepted: whole, resumed, finished, bad and open. One started from byte
  // 0, two resumed, two completed (whole and finished).
  EXPECT_EQ(m["tolvane_patchd_connections_accepted_total{}"], 5);
  EXPECT_EQ(m["tolvane_patchd_downloads_started_total{}"], 1);
  EXPECT_EQ(m["tolvane_patchd_downloads_resumed_total{}"], 2);
  EXPECT_EQ(m["tolvane_patchd_downloads_completed_total{}"], 2);
  // Bytes sent: 5000 for whole, 1000 for resumed and 500 for finished, 6500 in all.
  EXPECT_EQ(m["tolvane_patchd_content_bytes_sent_total{}"], 6500);
  // Closes: done for whole and finished, client for resumed, which left partway, and bad_input for
  // the HTTP request.
  EXPECT_EQ(m["tolvane_patchd_connections_closed_total{reason=\"done\"}"], 2);
  EXPECT_EQ(m["tolvane_patchd_connections_closed_total{reason=\"client\"}"], 1);
  EXPECT_EQ(m["tolvane_patchd_connections_closed_total{reason=\"bad_input\"}"], 1);
  EXPECT_EQ(m["tolvane_patchd_connections_closed_total{reason=\"idle\"}"], 0);
  EXPECT_EQ(m["tolvane_patchd_patch_info{id=\"build \"7\"\"}"], 1);
  EXPECT_EQ(m["tolvane_patchd_patch_size_bytes{}"], 5000);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double at = std::chrono::duration<double>(published.time_since_epoch()).count();
  EXPECT_LE(m["tolvane_patchd_patch_published_timestamp_seconds{}"], now);
  EXPECT_GE(m["tolvane_patchd_patch_published_timestamp_seconds{}"], at - 60);
  EXPECT_EQ(m["tolvane_patchd_patch_hash_seconds{}"], 0) << "a fixed --id is not hashed";
  EXPECT_EQ(m["tolvane_patchd_draining{}"], 0);

  // Any path other than /metrics gets HTTP 404.
  EXPECT_EQ(Output("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                   std::to_string(metrics_port) + "/other"),
            "404");
}

// A signature file's line naming `content`. The server only checks that the line names the
// file's size and SHA-256, never the signature itself, so any 64 bytes do here.
std::string SignedLine(std::uint64_t version, const std::string& content) {
  // For version 7 and 3000 bytes the text is "s1.7.3000." followed by the hex digest.
  const std::string text = "s1." + std::to_string(version) + "." + std::to_string(content.size()) +
                           "." + Sha256Hex(content);
  tolvane::EcSignature signature{};
  // Each signature byte is set to its index, a fixed value that the server does not verify.
  for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i);
  std::string line = tolvane::SignedIdentifierText(text, signature);
  // The line must parse, so a failing case points at the server rather than at the test's line.
  EXPECT_TRUE(tolvane::ParseSignedIdentifier(line).has_value()) << line;
  return line;
}

// The announcement a new connection gets, without "HASH-"; empty when it gets none.
std::string Announced(int port) {
  Client probe(port);
  const Arrival hash = probe.ReceiveArrival();
  // substr(5) drops the "HASH-" prefix.
  return hash.Is("HASH-") ? hash.text.substr(5) : "";
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Returns an empty string when the file is missing or not written yet.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once the file holds `text`.
bool WaitForLog(const fs::path& log, const std::string& text) {
  // Up to 600 reads at 50 ms, about 30 s, re-reading the whole log each time. On failure the log
  // is printed.
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (ReadAll(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "never logged \"" << text << "\"; the log:\n" << ReadAll(log);
  return false;
}

using SignatureTest = PatchServerTest;

TEST_F(SignatureTest, TheLineOfASignatureThatDescribesTheFileIsAnnounced) {
  const std::string content = RandomBytes(3000, 20);
  const std::string line = SignedLine(7, content);
  const std::string sha256 = Sha256Hex(content);
  struct Case {
    const char* name;
    std::string signature;  // the .sig's contents
    std::string announced;
  };
  // Only a first line naming this file's exact size and hash is announced; any other .sig falls
  // back to the bare hash. The cases include a blank first line, another size, the same size with
  // another hash, and an unsigned "s1" text.
  const Case cases[] = {
      {"the line", line + "\n", line},
      {"no line end", line, line},
      {"a CR LF line end, more lines", line + "\r\nnotes\n", line},
      {"another size", SignedLine(7, content + "x") + "\n", sha256},
      {"another SHA-256, the same size", SignedLine(7, RandomBytes(3000, 21)) + "\n", sha256},
      {"not a signed identifier", "s1.7." + std::to_string(content.size()) + "." + sha256 + "\n",
       sha256},
      {"blank before the line", "\n" + line + "\n", sha256},
      {"empty", "", sha256},
  };
  // Each case republishes the patch and its .sig and starts its own server.
  for (const Case& c : cases) {
    const fs::path patch = Publish(content);
    Publish(c.signature, "patch.mpq.sig");
    Server server(patch, {"--block-size", "1000"});
    Client client(server.port());
    std::string id;
    EXPECT_TRUE(Download(client, &id) == content) << c.name;
    EXPECT_EQ(id, c.announced) << c.name;
  }

  // Elsewhere with --signature; a .sig beside the patch is then not read.
  const fs::path patch = Publish(content);
  // Version 8's line sits beside the patch, and version 7's line is elsewhere; the announcement
  // shows which one was read.
  Publish(SignedLine(8, content), "patch.mpq.sig");
  const fs::path elsewhere = Publish(line, "other.sig");
  {
    Server server(patch, {"--signature", elsewhere.string()});
    EXPECT_EQ(Announced(server.port()), line);
  }
  // With --id, the .sig beside the patch is ignored, with a word in the log.
  const fs::path log = dir_.path() / "log";
  Server server(patch, {"--id", "build 9"}, TOLVANE_PATCHD, log);
  EXPECT_EQ(Announced(server.port()), "build 9");
  EXPECT_NE(ReadAll(log).find("ignoring " + patch.string() + ".sig: --id gives the identifier"),
            std::string::npos)
      << ReadAll(log);
}

TEST_F(SignatureTest, WhatTolvaneSignWritesIsAnnounced) {
  const std::string content = RandomBytes(4000, 29);
  const fs::path patch = Publish(content);
  const fs::path key = dir_.path() / "key.pem";
  // openssl generates a P-256 key for tolvane-sign; the status must be 0.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                         key.string() + " 2>/dev/null")
                            .c_str()),
            0);
  const std::string printed = Output(std::string(TOLVANE_SIGN) + " --key " + key.string() +
                                     " --version 12 " + patch.string());
  ASSERT_TRUE(printed.ends_with("\n")) << printed;
  // The printed line minus its final newline must be exactly what the server announces.
  const std::string line = printed.substr(0, printed.size() - 1);
  Server server(patch);
  EXPECT_EQ(Announced(server.port()), line);
}

TEST_F(SignatureTest, PublishingPatchAndSignatureInEitherOrderEndsSigned) {
  const std::string old_content = RandomBytes(3000, 22);
  const std::string new_content = RandomBytes(5000, 23);
  const std::string old_line = SignedLine(1, old_content);
  const std::string new_line = SignedLine(2, new_content);
  // Each iteration republishes the old patch and signature and starts a fresh server; the log is
  // truncated when that server starts.
  for (const bool patch_first : {true, false}) {
    const fs::path patch = Publish(old_content);
    Publish(old_line, "patch.mpq.sig");
    const fs::path log = dir_.path() / "log";
    Server server(patch, {"--block-size", "1000"}, TOLVANE_PATCHD, log);
    ASSERT_EQ(Announced(server.port()), old_line);
    if (patch_first) {
      // Unsigned until its signature arrives: the old one names another file.
      Publish(new_content);
      // Until the new signature arrives, the new file is announced under its bare hash.
      EXPECT_EQ(WaitForAnnouncement(server.port(), Sha256Hex(new_content)), Sha256Hex(new_content));
      Publish(new_line, "patch.mpq.sig");
    } else {
      // The new signature names a file not there yet: the old patch keeps its identifier.
      Publish(new_line, "patch.mpq.sig");
      // The server logs that the signature names 5000 bytes while the file has 3000, and keeps
      // version 1 until the file is replaced.
      WaitForLog(log, "signature ignored: " + patch.string() + ".sig names 5000 bytes, " +
                          patch.string() + " has 3000; keeping version 1 until the file it " +
                          "names is in place");
      EXPECT_EQ(Announced(server.port()), old_line);
      Publish(new_content);
    }
    // Both orders end with the new signed line announced.
    EXPECT_EQ(WaitForAnnouncement(server.port(), new_line), new_line) << patch_first;
    Client client(server.port());
    std::string id;
    EXPECT_TRUE(Download(client, &id) == new_content) << patch_first;
    EXPECT_EQ(id, new_line);
    WaitForLog(log,
               "now serving " + patch.string() + ": 5000 bytes, id " + new_line + " (hashed in ");
    // The log line ends with the signed version.
    EXPECT_NE(ReadAll(log).find("signed version 2\n"), std::string::npos) << ReadAll(log);
  }
}

TEST_F(SignatureTest, RequiredSignatureKeepsTheLastSignedVersionUntilTheNextIsSigned) {
  const std::string old_content = RandomBytes(3000, 24);
  const std::string new_content = RandomBytes(5000, 25);
  const std::string old_line = SignedLine(1, old_content);
  const std::string new_line = SignedLine(2, new_content);
  const fs::path patch = Publish(old_content);
  Publish(old_line, "patch.mpq.sig");
  const fs::path log = dir_.path() / "log";
  // --require-signature: an unsigned file never replaces the last signed version.
  Server server(patch, {"--block-size", "1000", "--require-signature"}, TOLVANE_PATCHD, log);
  ASSERT_EQ(Announced(server.port()), old_line);

  // The new file is in place, its signature not yet: the old version is still the one served,
  // though its file is no longer at the path.
  Publish(new_content);
  // The log shows the old .sig still names 3000 bytes while the path now holds 5000, and that
  // version 1 is still served.
  WaitForLog(log, "not announcing " + patch.string() + " (5000 bytes, SHA-256 " +
                      Sha256Hex(new_content) + "): " + patch.string() + ".sig names 3000 bytes, " +
                      patch.string() + " has 5000; still serving version 1, id " + old_line);
  {
    Client client(server.port());
    std::string id;
    // The old bytes are served even though the path now holds the new file.
    EXPECT_TRUE(Download(client, &id) == old_content);
    EXPECT_EQ(id, old_line);
  }
  // A signature for yet another file changes nothing.
  Publish(SignedLine(3, RandomBytes(5000, 26)), "patch.mpq.sig");
  WaitForLog(log, "not announcing " + patch.string() + " (5000 bytes, SHA-256 " +
                      Sha256Hex(new_content) + "): " + patch.string() + ".sig names SHA-256 ");
  EXPECT_EQ(Announced(server.port()), old_line);

  Publish(new_line, "patch.mpq.sig");
  EXPECT_EQ(WaitForAnnouncement(server.port(), new_line), new_line);
  Client client(server.port());
  std::string id;
  EXPECT_TRUE(Download(client, &id) == new_content);
  EXPECT_EQ(id, new_line);
}

TEST_F(SignatureTest, RequiredSignatureWithoutASignedFileClosesEveryClientUntilOneIsThere) {
  const std::string content = RandomBytes(3000, 27);
  const fs::path patch = Publish(content);
  const int metrics_port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  const fs::path log = dir_.path() / "log";
  // With no .sig and --require-signature, there is nothing to serve; the server must still start
  // and listen.
  Server server(patch,
                {"--require-signature", "--metrics", "127.0.0.1:" + std::to_string(metrics_port)},
                TOLVANE_PATCHD, log);
  ASSERT_NE(server.port(), 0) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find("not announcing " + patch.string() + " (3000 bytes, SHA-256 " +
                              Sha256Hex(content) + "): no " + patch.string() +
                              ".sig; no signed patch yet: closing every client at once"),
            std::string::npos)
      << ReadAll(log);
  for (int i = 0; i < 2; ++i) {
    Client refused(server.port());
    // Nullopt without a timeout means the server closed the connection itself instead of sending
    // an announcement.
    EXPECT_TRUE(refused.Receive() == std::nullopt && !refused.timed_out());
  }
  std::map<std::string, double> m = Scrape(url);
  EXPECT_EQ(m["tolvane_patchd_connections_closed_total{reason=\"no_signed_patch\"}"], 2);
  EXPECT_EQ(m["tolvane_patchd_patch_signed{}"], 0);
  // Without a signed patch, no patch_info series is exported at all.
  for (const auto& [sample, value] : m) {
    EXPECT_FALSE(sample.starts_with("tolvane_patchd_patch_info")) << sample;
  }

  // This version is larger than 2^32, so the version metric matches only if it is carried through
  // at full width.
  const std::string line = SignedLine(202612131500, content);
  Publish(line, "patch.mpq.sig");
  EXPECT_EQ(WaitForAnnouncement(server.port(), line), line);
  m = Scrape(url);
  EXPECT_EQ(m["tolvane_patchd_patch_signed{}"], 1);
  EXPECT_EQ(m["tolvane_patchd_patch_version{}"], 202612131500);
  EXPECT_EQ(m["tolvane_patchd_patch_info{id=\"" + line + "\"}"], 1);
}

TEST_F(SignatureTest, TheMetricsSayWhetherThePatchIsSigned) {
  const std::string content = RandomBytes(3000, 28);
  const fs::path patch = Publish(content);
  const int metrics_port = FreePort();
  const std::string url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  Server server(patch, {"--metrics", "127.0.0.1:" + std::to_string(metrics_port)});
  std::map<std::string, double> m = Scrape(url);
  EXPECT_EQ(m["tolvane_patchd_patch_signed{}"], 0);
  EXPECT_EQ(m["tolvane_patchd_patch_version{}"], 0);

  const std::string line = SignedLine(5, content);
  Publish(line, "patch.mpq.sig");
  ASSERT_EQ(WaitForAnnouncement(server.port(), line), line);
  m = Scrape(url);
  EXPECT_EQ(m["tolvane_patchd_patch_signed{}"], 1);
  EXPECT_EQ(m["tolvane_patchd_patch_version{}"], 5);
  // The file was hashed at startup, before any .sig existed, so the hash time is above 0.
  EXPECT_GT(m["tolvane_patchd_patch_hash_seconds{}"], 0) << "the hash taken before the .sig";

  // A removed signature leaves the file unsigned.
  fs::remove(dir_.path() / "patch.mpq.sig");
  // Once the .sig is removed, the announcement goes back to the bare hash.
  ASSERT_EQ(WaitForAnnouncement(server.port(), Sha256Hex(content)), Sha256Hex(content));
  m = Scrape(url);
  EXPECT_EQ(m["tolvane_patchd_patch_signed{}"], 0);
  EXPECT_EQ(m["tolvane_patchd_patch_version{}"], 0);
}

// The events file read by Python's JSON parser, one event a line without its time and the
// given keys (see read_events.py).
std::vector<std::string> ReadEvents(const fs::path& path, const std::string& leave_out) {
  // leave_out goes on the shell command line, so each space-separated key arrives as a separate
  // argument to the script.
  std::istringstream lines(Output("/usr/bin/python3 " TOLVANE_SOURCE_DIR
                                  "/tests/server/read_events.py " +
                                  path.string() + " " + leave_out));
  std::vector<std::string> events;
  for (std::string line; std::getline(lines, line);) events.push_back(line);
  return events;
}

using EventsTest = PatchServerTest;

TEST_F(EventsTest, EachConnectionIsToldInEvents) {
  const std::string content = RandomBytes(2500, 30);
  const std::string id = Sha256Hex(content);
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::string> options;
    std::function<void(Client&)> client;
    // With SIGINT, the client stays connected when the signal is sent, and the expected events end
    // with reason=stopped.
    int stop_signal;                  // with the client still connected if SIGINT
    std::vector<std::string> events;  // of the connection, without peer, round trip and detail
  };
  // Keeps requesting until the server ends the stream, as in the cut case.
  const auto until_closed = [](Client& client) {
    client.AskSize();
    client.SendEnciphered("REDY-");
    while (client.Receive()) client.SendEnciphered("REDY-");
  };
  const Case cases[] = {
      {"a download",
       TOLVANE_PATCHD,
       {},
       [&](Client& client) { EXPECT_TRUE(Download(client) == content); },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "blocks conn=1 size=1000",
        "content conn=1 offset=1000 sent=1000", "content conn=1 offset=2000 sent=2000",
        "content conn=1 offset=2500 sent=2500", "complete conn=1 sent=2500",
        "closed conn=1 reason=done sent=2500"}},
      {"a resume, left before the end",
       TOLVANE_PATCHD,
       {},
       [&](Client& client) {
         client.AskSize();
         client.SendEnciphered("RESM-1234");
         EXPECT_TRUE(client.ReceiveExactly(1000) == content.substr(1234, 1000));
       },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "resume conn=1 offset=1234",
        "blocks conn=1 size=1000", "content conn=1 offset=2234 sent=1000",
        "closed conn=1 reason=client sent=1000"}},
      {"a resume of the last byte, left with it",
       TOLVANE_PATCHD,
       {},
       [&](Client& client) {
         client.AskSize();
         client.SendEnciphered("RESM-2499");
         EXPECT_TRUE(client.ReceiveExactly(1) == content.substr(2499));
       },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "resume conn=1 offset=2499",
        "blocks conn=1 size=1000", "content conn=1 offset=2500 sent=1", "complete conn=1 sent=1",
        "closed conn=1 reason=done sent=1"}},
      {"a close after the announcement",
       TOLVANE_PATCHD,
       {},
       [](Client& client) { EXPECT_TRUE(client.ReceiveArrival().Is("HASH-")); },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500",
        "closed conn=1 reason=client sent=0"}},
      {"bad input",
       TOLVANE_PATCHD,
       {},
       [](Client& client) {
         client.ReceiveArrival();
         client.Send("GET / HTTP/1.0\r\n\r\n");
         EXPECT_TRUE(client.Closed());
       },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500",
        "closed conn=1 reason=bad_input sent=0"}},
      {"a stop mid-download",
       TOLVANE_PATCHD,
       {},
       [&](Client& client) {
         client.AskSize();
         client.SendEnciphered("REDY-");
         EXPECT_TRUE(client.ReceiveExactly(1000) == content.substr(0, 1000));
       },
       SIGINT,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "blocks conn=1 size=1000",
        "content conn=1 offset=1000 sent=1000", "closed conn=1 reason=stopped sent=1000"}},
      {"a cut",
       TOLVANE_PATCHD_FAULTS,
       {"--cut-after", "1500"},
       until_closed,
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "blocks conn=1 size=1000",
        "content conn=1 offset=1000 sent=1000", "cut conn=1 sent=1500 reason=cut by --cut-after",
        "closed conn=1 reason=cut sent=1500"}},
      {"a stall",
       TOLVANE_PATCHD_FAULTS,
       {"--stall-after", "1500"},
       [&](Client& client) {
         client.AskSize();
         client.SendEnciphered("REDY-");
         client.ReceiveExactly(1000);
         client.SendEnciphered("REDY-");
         EXPECT_TRUE(client.ReceiveExactly(500) == content.substr(1000, 500));
       },
       SIGTERM,
       {"connected conn=1", "announced conn=1 id=" + id + " size=2500", "blocks conn=1 size=1000",
        "content conn=1 offset=1000 sent=1000",
        "stalled conn=1 sent=1500 reason=stalled by --stall-after",
        "closed conn=1 reason=client sent=1500"}},
  };
  for (const Case& c : cases) {
    const fs::path events = dir_.path() / "events";
    std::vector<std::string> options = {"--block-size", "1000", "--events", events.string()};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Server server(Publish(content), options, c.program);
    // Held in an optional so a SIGTERM case can destroy the client before the signal; under SIGINT
    // it outlives Stop.
    auto client = std::make_optional<Client>(server.port());
    c.client(*client);
    // SIGTERM drains: the client leaves first, and the server ends once it has seen it go.
    // SIGINT stops with the client still there.
    if (c.stop_signal == SIGTERM) client.reset();
    EXPECT_EQ(server.Stop(c.stop_signal), 0) << c.name;
    const std::vector<std::string> all =
        ReadEvents(events, "peer round_trip_us detail hash_seconds port");
    std::vector<std::string> connection;
    std::vector<std::string> server_events;
    for (const std::string& line : all) {
      // Lines carrying " conn=" belong to the single connection; all others are server-wide.
      if (line.find(" conn=") != std::string::npos) {
        connection.push_back(line);
      } else {
        // How many a drain begins with depends on whether the client's leaving came first.
        server_events.push_back(line.starts_with("draining ") ? "draining" : line);
      }
    }
    EXPECT_EQ(connection, c.events) << c.name;
    std::vector<std::string> expected = {"reloaded id=" + id + " size=2500 version=None",
                                         "listening"};
    if (c.stop_signal == SIGTERM) {
      // SIGTERM drains and stops with no connections left; SIGINT stops with the one client still
      // connected.
      expected.insert(expected.end(), {"draining", "stopping connections=0"});
    } else {
      expected.push_back("stopping connections=1");
    }
    EXPECT_EQ(server_events, expected) << c.name;
  }
}

TEST_F(EventsTest, ANewPatchAndItsSignatureAreTold) {
  const std::string old_content = RandomBytes(3000, 31);
  const std::string new_content = RandomBytes(5000, 32);
  const std::string new_line = SignedLine(2, new_content);
  const fs::path patch = Publish(old_content);
  const fs::path events = dir_.path() / "events";
  Server server(patch, {"--events", events.string()});
  // The signature first: it names a file not there yet.
  Publish(new_line, "patch.mpq.sig");
  // The signature event appears before the patch it names is published; with "notice" left out
  // below, it reduces to the bare word "signature".
  ASSERT_TRUE(WaitForLog(events, "\"signature\""));
  Publish(new_content);
  ASSERT_EQ(WaitForAnnouncement(server.port(), new_line), new_line);
  EXPECT_EQ(server.Stop(SIGINT), 0);
  std::vector<std::string> patch_events;
  // Only the reload and signature events are kept: the old patch, then the early signature, then
  // the reload that picks both up as version 2.
  for (const std::string& line : ReadEvents(events, "hash_seconds notice")) {
    if (line.starts_with("reloaded") || line.starts_with("signature")) patch_events.push_back(line);
  }
  const std::vector<std::string> expected = {
      "reloaded id=" + Sha256Hex(old_content) + " size=3000 version=None", "signature",
      "reloaded id=" + new_line + " size=5000 version=2"};
  EXPECT_EQ(patch_events, expected);
  // The raw events file, before any keys are removed, holds the size mismatch text.
  EXPECT_NE(ReadAll(events).find("names 5000 bytes, " + patch.string() + " has 3000"),
            std::string::npos)
      << ReadAll(events);
}

TEST_F(PatchServerTest, ServesManyClientsAtOnce) {
  const std::string content = RandomBytes(200000, 13);
  Server server(Publish(content), {"--block-size", "4096"});
  // 200000 bytes in 4096-byte blocks is 48 full blocks plus 3392 bytes, downloaded by each of the
  // 64 connections at once.
  constexpr int kClients = 64;
  // ints rather than vector<bool>, whose packed bits would make the threads' writes to
  // neighbouring entries touch the same memory.
  std::vector<int> ok(kClients, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      Client client(server.port());
      // Each thread owns its Client, and all threads share only the server's port.
      ok[i] = Download(client) == content;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(ok[i]) << "client " << i;
}

}  // namespace
