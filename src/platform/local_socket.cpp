// The members of LocalSocket that need no operating system call; the rest is in posix/ and win/.
#include "platform/platform.h"

namespace veltra::platform {

LocalSocket::~LocalSocket() {
    Close();
}

LocalSocket::LocalSocket(LocalSocket&& other) noexcept
    : handle_(other.handle_),
      readTimeoutMs_(other.readTimeoutMs_),
      writeTimeoutMs_(other.writeTimeoutMs_) {
    other.handle_ = -1;
}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        readTimeoutMs_ = other.readTimeoutMs_;
        writeTimeoutMs_ = other.writeTimeoutMs_;
        other.handle_ = -1;
    }
    return *this;
}

void LocalSocket::SetTimeouts(int readMilliseconds, int writeMilliseconds) noexcept {
    readTimeoutMs_ = readMilliseconds;
    writeTimeoutMs_ = writeMilliseconds;
}

}  // namespace veltra::platform
