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
    // Requests an anonymous client may send per period (unset: the service's 60).
    std::optional<std::int64_t> anonymousLimit = std::nullopt;
    bool separateStorage = false;     // storage on a second port (another origin)
    bool assetUrlsOnStorage = false;  // asset "url"s on the storage port (a foreign address)
    bool privateRepository = false;   // 404 to the release and assets asked without a token
    bool digests = false;             // scanned files carry their SHA-256 as "digest"
    // Storage on a second port over HTTPS with these PEM files (paths on the server's machine,
    // Linux); the API stays plain HTTP.
    std::string certificate = {};
    std::string privateKey = {};
};

// One request as the server saw it.
struct SeenRequest {
    std::string method;
    std::string path;
    bool authorization = false;
    std::string range;
    int port = 0;
    std::uint64_t sent = 0;
    std::string accept;
    std::string userAgent;
    std::string contentType;
    std::string contentLength;
    std::string body;  // kept for /__echo/ requests only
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
            seen.push_back({r.method, r.path, r.authorization, r.range, r.port, r.sent, r.accept,
                            r.userAgent, r.contentType, r.contentLength, r.body});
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
    int StoragePort() const { return server_.StoragePort(); }
    std::string AssetUrl(const std::string& name) const { return server_.AssetUrl(name); }
    void DropAfter(std::uint64_t bytes, int count = 1) { server_.DropAfter(bytes, count); }
    void SetIgnoreRanges(bool on) { server_.SetIgnoreRanges(on); }
    void SetOmitAcceptRanges(bool on) { server_.SetOmitAcceptRanges(on); }
    void SetOmitLength(bool on) { server_.SetOmitLength(on); }
    void SetFailureRetryAfter(const std::string& value) { server_.SetFailureRetryAfter(value); }
    void SetRemainingOverride(std::optional<std::string> text) {
        server_.SetRemainingOverride(std::move(text));
    }
    // "epoch", "iso", "rfc1123", "omitted" or "garbage".
    void SetResetFormat(const std::string& format) {
        server_.SetResetFormat(ResetFormatFromText(format));
    }
    void SetExhaustedStatus(int status) { server_.SetExhaustedStatus(status); }
    void ExhaustRateLimit(std::chrono::seconds resetIn) { server_.ExhaustRateLimit(resetIn); }
    int MaxConcurrentBodies() const { return server_.MaxConcurrentBodies(); }
    void ResetMaxConcurrentBodies() { server_.ResetMaxConcurrentBodies(); }
    void SetStorageRefusesHead(bool on) { server_.SetStorageRefusesHead(on); }
    void FailAsset(const std::string& name, int count, int status) {
        server_.FailAsset(name, count, status);
    }
    void SlowNext(std::uint64_t bytesPerSecond, int count = 1) {
        server_.SlowNext(bytesPerSecond, count);
    }
    void OverlongNext(int count = 1) { server_.OverlongNext(count); }
    void TamperAsset(const std::string& name, std::uint64_t offset, int count = -1) {
        server_.TamperAsset(name, offset, count);
    }
    void SetPrivateRepository(bool on) { server_.SetPrivateRepository(on); }

private:
    static ReleaseServerOptions Convert(const ServedReleaseOptions& o) {
        ReleaseServerOptions options;
        options.root = o.root;
        options.release = o.release;
        options.immutable = o.immutable;
        options.createdAt = o.createdAt;
        if (o.anonymousLimit) options.anonymousLimit = *o.anonymousLimit;
        options.separateStorage = o.separateStorage;
        options.assetUrlsOnStorage = o.assetUrlsOnStorage;
        options.privateRepository = o.privateRepository;
        options.digests = o.digests;
        options.certificate = o.certificate;
        options.privateKey = o.privateKey;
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

// True when this Windows program runs under Wine (which imitates Windows incompletely).
inline bool UnderWine() {
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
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
        if (options.anonymousLimit) ask["anonymousLimit"] = *options.anonymousLimit;
        ask["separateStorage"] = options.separateStorage;
        ask["assetUrlsOnStorage"] = options.assetUrlsOnStorage;
        ask["privateRepository"] = options.privateRepository;
        ask["digests"] = options.digests;
        ask["certificate"] = options.certificate;
        ask["privateKey"] = options.privateKey;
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
        // A connection of ours kept alive to the server would hold its stop for the library's
        // keep-alive wait: a new client has none.
        client_ = std::make_unique<HttpClient>(ClientOptions());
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
                            r["port"].get<int>(), r["sent"].get<std::uint64_t>(), r["accept"],
                            r["userAgent"], r["contentType"], r["contentLength"],
                            FromHex(r["body"].get<std::string>())});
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
    int ConcurrentBodies() const { return State()["concurrentBodies"].get<int>(); }
    int StoragePort() const { return State()["storagePort"].get<int>(); }
    std::string AssetUrl(const std::string& name) const {
        return State()["assetUrls"].value(name, std::string());
    }
    void DropAfter(std::uint64_t bytes, int count = 1) {
        Control({{"dropAfter", {{"bytes", bytes}, {"count", count}}}});
    }
    void SetIgnoreRanges(bool on) { Control({{"ignoreRanges", on}}); }
    void SetOmitAcceptRanges(bool on) { Control({{"omitAcceptRanges", on}}); }
    void SetOmitLength(bool on) { Control({{"omitLength", on}}); }
    void SetFailureRetryAfter(const std::string& value) { Control({{"failureRetryAfter", value}}); }
    void SetRemainingOverride(std::optional<std::string> text) {
        Control({{"remainingOverride", text ? nlohmann::json(*text) : nlohmann::json(nullptr)}});
    }
    // "epoch", "iso", "rfc1123", "omitted" or "garbage".
    void SetResetFormat(const std::string& format) { Control({{"resetFormat", format}}); }
    void SetExhaustedStatus(int status) { Control({{"exhaustedStatus", status}}); }
    void ExhaustRateLimit(std::chrono::seconds resetIn) {
        Control({{"exhaust", {{"resetIn", resetIn.count()}}}});
    }
    int MaxConcurrentBodies() const { return State()["maxConcurrentBodies"].get<int>(); }
    void ResetMaxConcurrentBodies() { Control({{"resetMaxConcurrentBodies", true}}); }
    void SetStorageRefusesHead(bool on) { Control({{"refuseHead", on}}); }
    void FailAsset(const std::string& name, int count, int status) {
        Control({{"failAsset", {{"asset", name}, {"count", count}, {"status", status}}}});
    }
    void SlowNext(std::uint64_t bytesPerSecond, int count = 1) {
        Control({{"slowNext", {{"bytesPerSecond", bytesPerSecond}, {"count", count}}}});
    }
    void OverlongNext(int count = 1) { Control({{"overlongNext", {{"count", count}}}}); }
    void TamperAsset(const std::string& name, std::uint64_t offset, int count = -1) {
        Control({{"tamper", {{"asset", name}, {"offset", offset}, {"count", count}}}});
    }
    void SetPrivateRepository(bool on) { Control({{"private", on}}); }

private:
    nlohmann::json State() const {
        return nlohmann::json::parse(Client().SendChecked({"GET", BaseUrl() + "/__state"}).body);
    }
    static std::string FromHex(const std::string& hex) {
        std::string bytes(hex.size() / 2, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        return bytes;
    }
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
