#include "release_host.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "release_server.h"

namespace veltra {

struct ReleaseHost::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::mutex mutex;
    // Ids start at 1 and are never reused, so a stale id gets a 404 instead of reaching a newer
    // server.
    int nextId = 1;
    std::map<int, std::unique_ptr<ReleaseServer>> servers;
    // Servers being stopped: a client's idle kept-alive connection (Wine's WinHTTP keeps them
    // after the client is gone) holds a stop for the library's keep-alive wait, which the test
    // that asked need not sit out.
    std::vector<std::thread> stopping;

    void Routes() {
        server.Post("/servers", [this](const httplib::Request& req, httplib::Response& res) {
            ReleaseServerOptions options;
            try {
                // Malformed JSON, or a missing or non-string "root", throws here and ends in the
                // 400 answer.
                const auto c = nlohmann::json::parse(req.body);
                options.root = c.at("root").get<std::string>();
                options.release = c.value("release", true);
                options.immutable = c.value("immutable", false);
                if (c.contains("createdAt")) options.createdAt = c["createdAt"].get<std::int64_t>();
                options.separateStorage = c.value("separateStorage", false);
                options.assetUrlsOnStorage = c.value("assetUrlsOnStorage", false);
                options.privateRepository = c.value("privateRepository", false);
                options.digests = c.value("digests", false);
                // A request without "anonymousLimit" keeps the default that ReleaseServerOptions
                // already holds.
                options.anonymousLimit = c.value("anonymousLimit", options.anonymousLimit);
                options.certificate = c.value("certificate", std::string());
                options.privateKey = c.value("privateKey", std::string());
                auto served = std::make_unique<ReleaseServer>(options);
                // The server starts before the lock is taken, so a slow start does not hold up
                // other requests, and a server that fails to start is never recorded.
                served->Start();
                const int servedPort = served->Port();
                std::lock_guard lock(mutex);
                const int id = nextId++;
                servers.emplace(id, std::move(served));
                res.set_content(nlohmann::json{{"id", id}, {"port", servedPort}}.dump(),
                                "application/json");
            } catch (const std::exception& e) {
                // The test that asked reads the reason from the answer.
                res.status = 400;
                res.set_content(e.what(), "text/plain");
            }
        });
        server.Delete(R"(/servers/(\d+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          std::unique_ptr<ReleaseServer> stopped;
                          {
                              std::lock_guard lock(mutex);
                              const auto it = servers.find(std::stoi(req.matches[1].str()));
                              if (it == servers.end()) {
                                  res.status = 404;
                                  return;
                              }
                              // Moving the server out under the lock means a second DELETE for the
                              // same id finds nothing and gets 404.
                              stopped = std::move(it->second);
                              servers.erase(it);
                          }
                          // The port stops accepting before the 204 goes out, so the caller can
                          // rely on refused connections once it has the answer.
                          stopped->StopAccepting();
                          std::lock_guard lock(mutex);
                          // The thread owns the server and destroys it after Stop returns;
                          // ReleaseHost::Stop joins it.
                          stopping.emplace_back([server = std::move(stopped)] { server->Stop(); });
                          res.status = 204;
                      });
    }
};

ReleaseHost::ReleaseHost() : impl_(std::make_unique<Impl>()) {}

ReleaseHost::~ReleaseHost() {
    Stop();
}

void ReleaseHost::Start(int port) {
    impl_->Routes();
    // A nonzero port is bound as given, and a failed bind becomes -1. With port 0, any free port
    // is taken and its number is kept.
    impl_->port = port > 0 ? (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1)
                           : impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("The release host could not bind 127.0.0.1.");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ReleaseHost::Stop() {
    // This guards against a Stop before any Start and against a second Stop, such as the
    // destructor's call after an explicit one.
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
    // The control server has already stopped at this point, so no handler can add entries while
    // these are being taken.
    std::map<int, std::unique_ptr<ReleaseServer>> servers;
    std::vector<std::thread> stopping;
    {
        std::lock_guard lock(impl_->mutex);
        servers.swap(impl_->servers);
        stopping.swap(impl_->stopping);
    }
    // Servers are stopped outside the lock because each Stop may wait on open connections.
    for (auto& [id, served] : servers) served->Stop();
    for (auto& thread : stopping) thread.join();
}

int ReleaseHost::Port() const {
    // This is 0 before Start.
    return impl_->port;
}

}  // namespace veltra
