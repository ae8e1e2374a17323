#pragma once
// A pipe whose write end is inheritable, as a handle that another part of the program (another
// thread starting its own child, a library) holds at the moment a child starts. A child that
// inherits it keeps the pipe open, and the reader sees its end only when that child has ended.

#include <chrono>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace veltra::test {

class InheritablePipe {
public:
    InheritablePipe() {
#ifdef _WIN32
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        if (!CreatePipe(&read_, &write_, &inheritable, 0))
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
#else
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_ = fds[0];
        write_ = fds[1];
        ::fcntl(read_, F_SETFD, FD_CLOEXEC);
#endif
    }
    ~InheritablePipe() {
        CloseWriteEnd();
#ifdef _WIN32
        CloseHandle(read_);
#else
        ::close(read_);
#endif
    }
    InheritablePipe(const InheritablePipe&) = delete;
    InheritablePipe& operator=(const InheritablePipe&) = delete;

    void CloseWriteEnd() {
#ifdef _WIN32
        if (write_ != nullptr) CloseHandle(write_);
        write_ = nullptr;
#else
        if (write_ >= 0) ::close(write_);
        write_ = -1;
#endif
    }

    // Waits up to `within` for the reader to reach the pipe's end (every write end closed,
    // nothing written): true when it did.
    bool ReaderSeesEnd(std::chrono::milliseconds within) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
#ifdef _WIN32
            DWORD available = 0;
            if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr))
                return GetLastError() == ERROR_BROKEN_PIPE;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
#else
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char byte = 0;
                return ::read(read_, &byte, 1) == 0;
            }
#endif
        }
        return false;
    }

private:
#ifdef _WIN32
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
#else
    int read_ = -1;
    int write_ = -1;
#endif
};

}  // namespace veltra::test
