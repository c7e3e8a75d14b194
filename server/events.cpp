// The events tolvane-patchd writes to the file of --events: one JSON object per line, written
// with one write(2) each as it happens, so a reader polling the file never sees half a line.
// Tests and benchmarks read these instead of the --verbose text, which is for people and may
// change. Every object has "event" (its name) and "t" (seconds since the server started).
// Connections are numbered from 1 in order of acceptance ("conn"); "sent" is the content bytes
// the connection has been sent so far.
//
//   listening     port                        accepting on the bound port (--ready-file's number)
//   reloaded      id, size, version, hash_seconds
//                                             new connections now get this patch; at start too.
//                                             version: of a signed patch, else null
//   signature     notice                      why a signature was not taken, or a version is not
//                                             announced (the same words as the log)
//   reload_failed error                       a new file could not be loaded; the old one stays
//   connected     conn, peer                  a client connected ("127.0.0.1:5555")
//   announced     conn, id, size              the patch it is announced
//   blocks        conn, size, round_trip_us   the block size chosen at its first block
//   resume        conn, offset                RESM- asked for the content from `offset`
//   content       conn, offset, sent          a block was written whole; offset: where it ended
//   complete      conn, sent                  the download is complete (DONE- sent, or the
//                                             client left with the last byte)
//   closed        conn, reason, detail, sent  the connection ended; reason: the label of
//                                             tolvane_patchd_connections_closed_total
//   draining      connections, seconds        SIGTERM: no new connections, drain for so long
//   stopping      connections                 the server ends; each still open is then
//                                             "closed" with reason "stopped"
// Only tolvane-patchd-faults:
//   stalled       conn, sent, reason          it answers nothing more and stays open
//   cut           conn, sent, reason          it is being closed on purpose ("closed" follows)
#include "server/events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "server/log.h"

namespace tolvane::patchd {
namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      // Paths and notices may hold any byte; as a code point each stays valid JSON.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Events::~Events() {
  if (fd_ >= 0) ::close(fd_);
}

bool Events::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void Events::Write(std::string line) {
  line += "}\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A full disk must not stop the serving: say so once and write no more events.
      Failed("cannot write the events file");
      ::close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

Events::Line::Line(Events& events, std::string_view name) : events_(events) {
  if (!events_.enabled()) return;
  text_ = "{\"event\":" + Quoted(name);
  Seconds("t", std::chrono::steady_clock::now() - events_.start_);
}

Events::Line::~Line() {
  if (events_.enabled() && !moved_) events_.Write(std::move(text_));
}

Events::Line& Events::Line::Seconds(std::string_view key, std::chrono::duration<double> value) {
  if (!events_.enabled()) return *this;
  char number[32];
  std::snprintf(number, sizeof number, "%.6f", value.count());
  Raw(key, number);
  return *this;
}

Events::Line& Events::Line::Text(std::string_view key, std::string_view value) {
  if (events_.enabled()) Raw(key, Quoted(value));
  return *this;
}

Events::Line& Events::Line::Null(std::string_view key) {
  if (events_.enabled()) Raw(key, "null");
  return *this;
}

void Events::Line::Raw(std::string_view key, std::string_view json) {
  text_ += ',';
  text_ += Quoted(key);
  text_ += ':';
  text_ += json;
}

}  // namespace tolvane::patchd
