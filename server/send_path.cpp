/*
 * Writes a connection's control messages and file bytes to its non-blocking socket and turns each
 * system call's result into a Sent. Content tries sendfile from the shared PatchFile's descriptor
 * at an explicit offset; after sendfile reports EINVAL or ENOSYS, this path uses pread into a 64
 * KiB buffer and send from then on. MSG_NOSIGNAL makes a closed peer an error instead of a
 * SIGPIPE.
 */
#include "server/send_path.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server/patch_file.h"

namespace tolvane::patchd {
namespace {

// Zero bytes from sendfile means the file ended before the offset, reported as "file shrank";
// EAGAIN and EINTR both mean try again when writable.
Sent FromSend(ssize_t sent) {
  if (sent > 0) return Sent::Wrote(sent);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Sent::Full();
  return Sent::Failed(sent == 0 ? "file shrank" : std::strerror(errno));
}

}  // namespace

Sent SocketSendPath::Control(int fd, std::string_view bytes) {
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent == 0) return Sent::Full();  // only for an empty message, which is never sent
  return FromSend(sent);
}

Sent SocketSendPath::Content(int fd, const PatchFile& file, std::int64_t offset,
                             std::int64_t count) {
  if (use_sendfile_) {
    off_t from = offset;
    const ssize_t sent = ::sendfile(fd, file.fd, &from, static_cast<std::size_t>(count));
    // Any other error goes back as a failure; only these two make the path give up sendfile for
    // good.
    if (sent >= 0 || (errno != EINVAL && errno != ENOSYS)) return FromSend(sent);
    use_sendfile_ = false;
  }
  scratch_.resize(std::size_t{1} << 16);
  const auto want = std::min<std::size_t>(scratch_.size(), static_cast<std::size_t>(count));
  const ssize_t got = ::pread(file.fd, scratch_.data(), want, offset);
  if (got <= 0) return Sent::Failed(got == 0 ? "file shrank" : std::strerror(errno));
  return FromSend(::send(fd, scratch_.data(), static_cast<std::size_t>(got), MSG_NOSIGNAL));
}

}  // namespace tolvane::patchd
