// Unix-domain stream sockets for the local channel to other programs on this machine.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace veltra::platform {
namespace {

int Fd(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// The default argument reads errno where Throw is called, so callers that run close() first save
// errno and pass it in.
[[noreturn]] void Throw(const std::string& what, int err = errno) {
    throw OsError(what + ": " + std::strerror(err), err);
}

// Clears addr, then refuses an empty path or one with no room left for the terminating NUL; a path
// as long as sun_path is refused. The copy takes size()+1 bytes to include that NUL.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for `events`; false when the timeout (0: none) passed first.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        // A timeout of zero or less becomes -1, which waits forever. After EINTR the wait starts
        // again with the full timeout.
        const int rc = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : -1);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) Throw("Can't wait on a local socket");
    }
}

}  // namespace

// Any earlier connection is closed first. Returns false when the path cannot be used or no
// listener takes the connection (missing, refused, backlog full, not a socket, no permission);
// other connect errors throw.
bool LocalSocket::Connect(const std::string& path) {
    Close();
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return false;
    // Non-blocking throughout: a listener with a full backlog must not hold us up, and every
    // read and write waits through poll with its own limit.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Throw("Can't create a local socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        switch (err) {
            case ENOENT:
            case ECONNREFUSED:
            case EAGAIN:
            case ENOTDIR:
            case EACCES:
            case EPROTOTYPE:
            case ENOTSOCK:
                return false;
            default:
                Throw("Can't connect to '" + path + "'", err);
        }
    }
    // handle_ is set only after connect succeeds, so a failed attempt leaves the socket closed.
    handle_ = fd;
    return true;
}

bool LocalSocket::PeerIsCurrentUser() const {
    if (handle_ < 0) return false;
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t length = sizeof peer;
    // A failed query or a short reply counts as a different user.
    if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        length != sizeof peer)
        return false;
    return peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(static_cast<int>(handle_), &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

// Returns nullopt when the read timeout passes, and 0 for an empty buffer, an orderly close or a
// reset peer. Otherwise it returns the byte count, which can be smaller than the buffer.
std::optional<std::size_t> LocalSocket::Read(std::span<std::byte> buffer) {
    if (handle_ < 0) throw OsError("Read from a closed local socket", EBADF);
    if (buffer.empty()) return 0;
    for (;;) {
        if (!WaitFor(Fd(handle_), POLLIN, readTimeoutMs_)) return std::nullopt;
        const ssize_t n = ::recv(Fd(handle_), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        // EAGAIN after poll reported readable goes back to waiting rather than failing.
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno == ECONNRESET) return 0;
        Throw("Can't read from a local socket");
    }
}

void LocalSocket::Write(std::span<const std::byte> data) {
    if (handle_ < 0) throw OsError("Write to a closed local socket", EBADF);
    std::size_t done = 0;
    // Each chunk waits up to writeTimeoutMs_ again, so a slow peer can stretch the whole write
    // well past one timeout.
    while (done < data.size()) {
        if (!WaitFor(Fd(handle_), POLLOUT, writeTimeoutMs_))
            throw OsError("Write to a local socket timed out", ETIMEDOUT);
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, which throws, instead of
        // SIGPIPE.
        const ssize_t n = ::send(Fd(handle_), data.data() + done, data.size() - done,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        Throw("Can't write to a local socket");
    }
}

void LocalSocket::Close() noexcept {
    // Safe to call twice: handle_ is -1 after the first call.
    if (handle_ >= 0) ::close(Fd(handle_));
    handle_ = -1;
}

LocalSocketServer::LocalSocketServer(const std::string& path) : path_(path) {
    sockaddr_un addr{};
    if (!FillAddress(path, addr))
        throw OsError("Local endpoint path too long: '" + path + "'", ENAMETOOLONG);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Throw("Can't create a local socket");
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0) {
        const int err = errno;
        ::close(fd);
        Throw("Can't listen on '" + path + "'", err);
    }
    handle_ = fd;
}

LocalSocketServer::~LocalSocketServer() {
    ::close(Fd(handle_));
    ::unlink(path_.c_str());
}

std::optional<LocalSocket> LocalSocketServer::Accept(int timeoutMilliseconds) {
    if (!WaitFor(Fd(handle_), POLLIN, timeoutMilliseconds)) return std::nullopt;
    const int fd = ::accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // A connection dropped between poll and accept, or a spurious wakeup, counts as no
        // connection rather than an error.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::nullopt;
        Throw("Can't accept on '" + path_ + "'");
    }
    LocalSocket s;
    // The accepted socket is non-blocking like one from Connect, so Read and Write rely on poll in
    // the same way.
    s.handle_ = fd;
    return s;
}

}  // namespace veltra::platform
