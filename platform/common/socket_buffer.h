#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ports/socket.h"

namespace tolvane {

// The limits both sockets keep.
//
// One arrival holds at most this much, so that a server flooding the connection costs bounded
// memory (the session copies what it peeks); a larger backlog comes as more arrivals.
inline constexpr std::size_t kLargestArrival = 1024 * 1024;
// The kernel's receive buffer, asked for before connecting so that the handshake can offer a
// window scale for it. It bounds what is on the wire, not what is asked for: the download may keep
// more requests in flight (RequestWindow::kMaxInFlight), and their answers beyond this wait in the
// server's send queue, where they keep the server busy without costing us memory.
inline constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// The longest name the resolver takes (RFC 1035).
inline constexpr std::size_t kLongestHostName = 255;

// False for a remote no connection can be made to: an empty or overlong name, a name with a NUL
// (the resolver would see only its start), port 0.
bool IsConnectableRemote(std::string_view host, std::uint16_t port);

// What one socket does with the bytes of one connection, the same on every platform; the
// platform's socket only makes the system calls and feeds this.
//
// Reading follows the Winsock model the session was written for. A read turn takes what the
// system holds, at most one arrival, and raises one data event for it; PeekAll and TakeAll in that
// handler see exactly those bytes, and bytes that come later raise their own event. An arrival
// the handler leaves untaken holds reading back until it is taken, so untaken data never floods
// the loop. Once the stream has ended, the close is raised after every byte before it has been
// taken, in a turn of its own. A take after a peek gives exactly the peeked bytes; the taken bytes
// stay valid until the next take.
//
// A connection ends when a read gets the end of the stream or an error (a reset ends it like an
// orderly close: the session reconnects either way), and also when the system reports the
// peer's end or refuses a send: then what is still queued is read in turns of their own, with no
// readiness report awaited, until a read gets nothing.
class SocketBuffer {
 public:
  struct ReadResult {
    std::size_t got = 0;
    bool ended = false;  // the end of the stream, or an error: nothing more will come
  };
  // The platform's system calls for one connection.
  class System {
   public:
    virtual ~System() = default;
    // How much to ask the system for, at most `room` (and at least 1).
    virtual std::size_t Wanted(std::size_t room) { return room; }
    // One non-blocking read of up to `size` bytes into `into`.
    virtual ReadResult ReadSome(char* into, std::size_t size) = 0;
    // One non-blocking send of some of `bytes`: how many the system took, 0 when it takes none
    // now (the rest waits for its write readiness), -1 when it refused them.
    virtual std::ptrdiff_t SendSome(std::string_view bytes) = 0;
  };

  // What the socket does after a read turn.
  enum class Next {
    kRead,   // wait for the system to report more bytes
    kHold,   // an arrival waits to be taken: read nothing until it is
    kTurn,   // take another read turn, as an event of its own (the close is due, or bytes wait)
    kClose,  // raise the close now: no handler ran in this turn
    kGone,   // the handler dropped the connection or destroyed the socket: touch nothing
  };

  explicit SocketBuffer(System& system) : system_(system) {}
  SocketBuffer(const SocketBuffer&) = delete;
  SocketBuffer& operator=(const SocketBuffer&) = delete;

  // A connection is up: reading and sending may begin.
  void Open();
  // The connection is gone: every byte of it is forgotten, and a data handler still running
  // learns that its connection was dropped.
  void Reset();
  bool open() const { return open_; }

  // The system reported the peer's end: the rest is read without readiness reports.
  void PeerEnding() { ending_ = true; }

  // The read turn: reads and raises one data event for what came.
  Next OnReadable(SocketEvents* events);
  // What the socket does once the session took an arrival outside a data event, or the loop is
  // to be told what the buffer waits for.
  Next Waiting() const;
  // Reading is wanted now (the socket watches for readiness only then).
  bool WantsRead() const { return open_ && incoming_.empty() && !ended_; }
  bool in_data_event() const { return in_data_event_; }

  const std::string& PeekAll();
  const std::string& TakeAll();

  // Queues the bytes and sends what the system takes now. False when the connection is not open
  // or a send was refused (the connection then ends: the bytes are lost with it).
  bool Send(std::string_view bytes);
  // The system is ready to take more; false when it refused (the connection then ends).
  bool Flush();
  bool HasUnsent() const { return sent_ < outgoing_.size(); }

 private:
  void Fill();
  void SendFailed();

  System& system_;
  bool open_ = false;
  std::string incoming_;
  std::string taken_;  // the last arrival handed out, until the next take
  bool ended_ = false;
  bool ending_ = false;
  bool in_data_event_ = false;
  bool peeked_ = false;
  bool send_refused_ = false;
  std::string outgoing_;
  std::size_t sent_ = 0;
  // Bumped by every Reset, and gone with the buffer, so a data event learns what its handler did.
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvane
