// veltra-release-host: starts local release servers on request (see release_host.h), for test
// programs that cannot hold one themselves, such as the Windows tests under Wine.
//
//   veltra-release-host [--port N]
//
// Prints "VELTRA_TEST_RELEASE_HOST=http://127.0.0.1:PORT" once it listens (the variable those
// tests read) and runs until Ctrl-C or a termination request.

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "args.h"
#include "platform/platform.h"
#include "release_host.h"

int main(int argc, char** argv) {
    int port = 0;
    CLI::App app("Starts local release servers on request for tests (127.0.0.1 only).",
                 "veltra-release-host");
    app.add_option("--port", port, "port on 127.0.0.1 (default: any free port)")
        ->check(CLI::Range(0, 65535).description(""));
    if (const auto exit = veltra::args::Parse(app, argc, argv)) return *exit;
    try {
        // Stop requests are taken before the host's threads start, so they all inherit it.
        std::mutex mutex;
        std::condition_variable stopped;
        bool stop = false;
        veltra::platform::OnStopRequest([&] {
            std::lock_guard lock(mutex);
            stop = true;
            stopped.notify_all();
        });
        veltra::ReleaseHost host;
        host.Start(port);
        std::cout << "VELTRA_TEST_RELEASE_HOST=http://127.0.0.1:" << host.Port() << std::endl;
        std::unique_lock lock(mutex);
        stopped.wait(lock, [&] { return stop; });
        host.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << app.get_name() << ": " << e.what() << "\n";
        return 1;
    }
}
