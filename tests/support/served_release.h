#pragma once
// A release served by the local release server (tools/release_server) on 127.0.0.1, for tests
// that run on Linux and under Wine alike. Where the server is linked in (Linux) it runs inside
// the test; in the Windows build, which cannot link it, the Linux server serves over loopback:
// veltra-release-host starts one per ServedRelease on request, at the address in the variable
// VELTRA_TEST_RELEASE_HOST (scripts/test sets it for the Wine run), and the test drives it
// through its /__control, /__requests and /__state. The methods mirror ReleaseServer's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "release/http_client.h"
#ifdef VELTRA_WITH_RELEASE_SERVER
#include "release_server.h"
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace veltra::test {

struct ServedReleaseOptions {
    std::string root;        // folder with index.json and the asset files
    bool release = true;     // false: no release until a client creates one
    bool immutable = false;  // no asset can be added or deleted
    std::optional<std::int64_t> createdAt = std::nullopt;  // upload time of every asset (UTC ticks)
};

// One request as the server saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    bool authorization = false;
    std::string range;
    int port = 0;
    std::uint64_t sent = 0;
};

#ifdef VELTRA_WITH_RELEASE_SERVER

// The server inside the test.
class LocalRelease {
public:
    explicit LocalRelease(const ServedReleaseOptions& options) : server_(Convert(options)) {
        server_.Start();
    }
    void Stop() { server_.Stop(); }
    int Port() const { return server_.Port(); }
    std::string BaseUrl() const { return server_.BaseUrl(); }
    std::vector<SeenRequest> Requests() const {
        std::vector<SeenRequest> seen;
        for (const auto& r : server_.Requests())
            seen.push_back({r.method, r.path, r.authorization, r.range, r.port, r.sent});
        return seen;
    }
    void ClearRequests() { server_.ClearRequests(); }
    void Reload() { server_.Reload(); }
    void SetThrottle(std::uint64_t bytesPerSecond) { server_.SetThrottle(bytesPerSecond); }
    void FailNext(int count, int status, const std::string& pathPrefix = "") {
        server_.FailNext(count, status, pathPrefix);
    }
    void SetRateLimit(bool token, std::int64_t remaining, std::chrono::seconds resetIn) {
        server_.SetRateLimit(token, remaining, resetIn);
    }
    void StallAfter(std::uint64_t bytes, std::chrono::milliseconds pause, int count = 1) {
        server_.StallAfter(bytes, pause, count);
    }
    void HoldBodiesUntil(int open, std::chrono::milliseconds timeout) {
        server_.HoldBodiesUntil(open, timeout);
    }
    int ConcurrentBodies() const { return server_.ConcurrentBodies(); }

private:
    static ReleaseServerOptions Convert(const ServedReleaseOptions& o) {
        ReleaseServerOptions options;
        options.root = o.root;
        options.release = o.release;
        options.immutable = o.immutable;
        options.createdAt = o.createdAt;
        return options;
    }
    ReleaseServer server_;
};

#endif

// The Linux server's name for a folder of ours: under Wine, its Unix path.
inline std::string ServerPath(const std::string& path) {
#ifdef _WIN32
    using UnixName = char*(__cdecl*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName == nullptr)
        throw std::runtime_error(
            "the local release server runs on Linux: these tests run under Wine only");
    const std::wstring wide = platform::PathFromUtf8(path).wstring();
    char* name = unixName(wide.c_str());
    if (name == nullptr) throw std::runtime_error("no Unix path for " + path);
    std::string out = name;
    HeapFree(GetProcessHeap(), 0, name);
    return out;
#else
    return path;
#endif
}

// The address of veltra-release-host from VELTRA_TEST_RELEASE_HOST (throws when unset).
inline std::string ReleaseHostAddress() {
    const auto host = platform::GetEnv("VELTRA_TEST_RELEASE_HOST");
    if (!host || host->empty())
        throw std::runtime_error(
            "VELTRA_TEST_RELEASE_HOST is not set: start build/bin/veltra-release-host and set it "
            "to the address it prints (scripts/test does)");
    return *host;
}

// A server in another process, started by veltra-release-host at `host`.
class HostedRelease {
public:
    explicit HostedRelease(const ServedReleaseOptions& options,
                           std::string host = ReleaseHostAddress())
        : host_(std::move(host)) {
        nlohmann::json ask{{"root", ServerPath(options.root)},
                           {"release", options.release},
                           {"immutable", options.immutable}};
        if (options.createdAt) ask["createdAt"] = *options.createdAt;
        const auto answer = Post(host_ + "/servers", ask);
        if (answer.status != 200)
            throw std::runtime_error("the release host refused: " + answer.body);
        const auto started = nlohmann::json::parse(answer.body);
        id_ = started["id"].get<int>();
        port_ = started["port"].get<int>();
    }
    ~HostedRelease() {
        try {
            Stop();
        } catch (const std::exception&) {
            // The host stops what is left when it ends.
        }
    }
    HostedRelease(const HostedRelease&) = delete;
    HostedRelease& operator=(const HostedRelease&) = delete;

    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        Client().Send({"DELETE", host_ + "/servers/" + std::to_string(id_)});
    }
    int Port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<SeenRequest> Requests() const {
        std::vector<SeenRequest> seen;
        const auto list =
            nlohmann::json::parse(Client().SendChecked({"GET", BaseUrl() + "/__requests"}).body);
        for (const auto& r : list)
            seen.push_back({r["method"], r["path"], r["authorization"].get<bool>(), r["range"],
                            r["port"].get<int>(), r["sent"].get<std::uint64_t>()});
        return seen;
    }
    void ClearRequests() { Control({{"clearRequests", true}}); }
    void Reload() { Control({{"reload", true}}); }
    void SetThrottle(std::uint64_t bytesPerSecond) { Control({{"throttle", bytesPerSecond}}); }
    void FailNext(int count, int status, const std::string& pathPrefix = "") {
        Control({{"failNext", {{"count", count}, {"status", status}, {"path", pathPrefix}}}});
    }
    void SetRateLimit(bool token, std::int64_t remaining, std::chrono::seconds resetIn) {
        Control({{"rateLimit",
                  {{"token", token}, {"remaining", remaining}, {"resetIn", resetIn.count()}}}});
    }
    void StallAfter(std::uint64_t bytes, std::chrono::milliseconds pause, int count = 1) {
        Control({{"stallAfter", {{"bytes", bytes}, {"ms", pause.count()}, {"count", count}}}});
    }
    void HoldBodiesUntil(int open, std::chrono::milliseconds timeout) {
        Control({{"holdBodies", {{"open", open}, {"ms", timeout.count()}}}});
    }
    int ConcurrentBodies() const {
        return nlohmann::json::parse(
                   Client().SendChecked({"GET", BaseUrl() + "/__state"}).body)["concurrentBodies"]
            .get<int>();
    }

private:
    static HttpClientOptions ClientOptions() {
        HttpClientOptions options;
        options.timeout = std::chrono::seconds(120);
        return options;
    }
    HttpClient& Client() const { return *client_; }
    HttpResponse Post(const std::string& url, const nlohmann::json& body) {
        HttpRequest request{"POST", url};
        request.body = body.dump();
        request.contentType = "application/json";
        return Client().Send(request);
    }
    void Control(const nlohmann::json& control) {
        EnsureSuccess(Post(BaseUrl() + "/__control", control));
    }

    std::unique_ptr<HttpClient> client_ = std::make_unique<HttpClient>(ClientOptions());
    std::string host_;
    int id_ = 0;
    int port_ = 0;
    bool stopped_ = false;
};

#ifdef VELTRA_WITH_RELEASE_SERVER
using ServedRelease = LocalRelease;
#else
using ServedRelease = HostedRelease;
#endif

}  // namespace veltra::test
