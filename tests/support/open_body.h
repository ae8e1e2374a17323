#pragma once
// Waiting for the local release server to hold a response body open (a stall or a hold), which is
// how tests know a transfer has reached the point they want to stop it at.

#include <chrono>
#include <thread>

namespace veltra::test {

// Waits until `server` (a ReleaseServer or a ServedRelease) holds at least one body open, and
// returns how many it holds. The two-minute guard turns a hang into a failure; it measures nothing.
template <class Server>
int WaitForOpenBody(const Server& server) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (server.ConcurrentBodies() == 0 && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return server.ConcurrentBodies();
}

}  // namespace veltra::test
