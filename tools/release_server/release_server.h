#pragma once
// A local stand-in for the hosting service, for tests, benchmarks and the demo. It serves one
// release described by a folder (index.json and the asset files) on 127.0.0.1 only:
//   GET  /rate_limit                                   counts per client (anonymous or token)
//   GET  /repos/{owner}/{repo}/releases/tags/OBT       the release document
//   GET  /repos/{owner}/{repo}/releases/assets/{id}    302 to the storage address (with
//        "Accept: application/octet-stream"), else the asset's JSON; HEAD alike
//   GET  /storage/{id}/{name}                          the bytes, with ranges (206 + Content-Range)
//   GET  /{owner}/{repo}/releases/download/{tag}/{name}  the web address (browser_download_url):
//        302 to storage, not counted against the rate limit; 404 for a private repository
//        asked without a token
//   POST /repos/{owner}/{repo}/releases                create the release (JSON with tag_name)
//   GET  /repos/{owner}/{repo}/releases/{id}/assets    list the assets (per_page, page, Link)
//   POST /uploads/repos/{owner}/{repo}/releases/{id}/assets?name=N   upload an asset (the body),
//        renamed as the service does, 422 when the name exists or the release is immutable
//   DELETE /repos/{owner}/{repo}/releases/assets/{id}  delete an asset
//   POST /__control                                    fault injection as JSON (see
//        docs/release.md)
//   GET  /__redirect/{n}                               n redirects in a row, then 200
//   POST|PUT|PATCH|DELETE /__echo/...                  201 {"ok":true} (DELETE: 204), the body
//        kept in the request log; /__echo/moved/{status} answers that status with Location
//        /__echo/target (a client's redirect rules for requests with a body)
// Every request is logged (method, path, whether "Authorization" came, "Range").

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltra {

struct ReleaseServerOptions {
    std::string root;                       // folder with index.json and the asset files
    std::string repository = "owner/name";  // owner/name answered under /repos/
    std::string tag = "OBT";
    // The release's title and notes (Markdown); the title defaults to the tag.
    std::string releaseName;
    std::string releaseBody;
    // Upload time of every asset (UTC ticks); unset: each file's modification time.
    std::optional<std::int64_t> createdAt;
    int port = 0;  // 0: any free port
    // Storage on a second port (another origin), so a token that follows a redirect shows.
    bool separateStorage = false;
    // Asset "url"s on the storage port: a foreign address for the API clients.
    bool assetUrlsOnStorage = false;
    std::int64_t anonymousLimit = 60;
    std::int64_t tokenLimit = 5000;
    std::chrono::seconds resetPeriod{3600};
    std::size_t threads = 16;
    // false: the repository has no release until a client creates one (POST .../releases).
    bool release = true;
    // The release is immutable: its assets can be neither added nor deleted.
    bool immutable = false;
    // A private repository: without "Authorization" its release, assets and web addresses
    // answer 404, as the service does for a repository the client cannot see.
    bool privateRepository = false;
    // Files found in the folder get their SHA-256 as "digest", as uploaded ones do (off: null,
    // like assets uploaded before the service computed digests).
    bool digests = false;
    // Storage on a second port over HTTPS with this certificate and private key (PEM files);
    // both empty: HTTP. The API and the control endpoints stay plain HTTP.
    std::string certificate;
    std::string privateKey;
};

struct ServedRequest {
    std::string method;
    std::string path;  // without the query
    bool authorization = false;
    std::string range;  // "" when none
    std::string accept;
    std::string userAgent;
    int port = 0;
    // Body bytes handed to the connection for this request (an asset's bytes; 0 for the rest).
    std::uint64_t sent = 0;
    std::string contentType = {};    // "Content-Type" as sent
    std::string contentLength = {};  // "Content-Length" as sent ("" when none)
    std::string body = {};           // the request's body, kept for /__echo/ requests only
};

// How "x-ratelimit-reset" is written.
enum class ResetFormat { EpochSeconds, Iso8601Utc, Rfc1123, Omitted, Garbage };
// "epoch", "iso", "rfc1123", "omitted", "garbage"; throws std::invalid_argument otherwise.
ResetFormat ResetFormatFromText(const std::string& text);

class ReleaseServer {
public:
    explicit ReleaseServer(ReleaseServerOptions options);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // Binds 127.0.0.1 and serves on background threads; returns once it accepts connections.
    void Start();
    // Closes the listening sockets (a connection attempt is refused from here on) and ends held
    // and paced bodies, without waiting; Stop() also waits for the connections still open.
    void StopAccepting();
    void Stop();

    int Port() const;
    int StoragePort() const;      // == Port() unless separateStorage
    std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
    // The API address of an asset ("" when no such file).
    std::string AssetUrl(const std::string& name) const;
    // Rescans the folder (after tests add or change files).
    void Reload();
    // The name the service gives an uploaded asset: characters other than [A-Za-z0-9._-] become
    // '.', and leading and trailing dots are dropped.
    static std::string ServiceAssetName(const std::string& name);

    std::vector<ServedRequest> Requests() const;
    void ClearRequests();

    // Makes the repository private or public (see ReleaseServerOptions::privateRepository).
    void SetPrivateRepository(bool on);

    // --- Faults (each applies to the requests that arrive after the call) ---
    // The next `count` requests (whose path starts with `pathPrefix`) answer `status`.
    void FailNext(int count, int status, std::string pathPrefix = "");
    // "Retry-After" sent with those failures (seconds or an HTTP date); "" sends none.
    void SetFailureRetryAfter(std::string value);
    // The next `count` asset bodies close the connection after `bytes` bytes.
    void DropAfter(std::uint64_t bytes, int count = 1);
    // The next `count` asset bodies pause for `pause` after `bytes` bytes.
    void StallAfter(std::uint64_t bytes, std::chrono::milliseconds pause, int count = 1);
    void SetIgnoreRanges(bool on);      // 200 with the whole body despite "Range"
    void SetOmitAcceptRanges(bool on);  // no "Accept-Ranges: bytes" ("none" instead)
    void SetOmitLength(bool on);        // no "Content-Length": the body is sent chunked
    void SetThrottle(std::uint64_t bytesPerSecond);  // 0: as fast as possible
    // Storage answers HEAD with 403 (presigned addresses are signed for one method).
    void SetStorageRefusesHead(bool on);
    // The next `count` storage requests for the asset `name` answer `status` (a burst on one part).
    void FailAsset(const std::string& name, int count, int status);
    // The next `count` asset bodies go out at `bytesPerSecond` (a trickle).
    void SlowNext(std::uint64_t bytesPerSecond, int count = 1);
    // The next `count` asset bodies, sent without a length, go on past the asset's end for as
    // long as the client reads.
    void OverlongNext(int count = 1);
    // The next `count` bodies of the asset `name` (every one while `count` < 0) go out with the
    // byte at `offset` of the asset flipped, when their range holds it (a tampering storage).
    void TamperAsset(const std::string& name, std::uint64_t offset, int count = -1);
    // Every asset body waits before its first byte until `open` bodies are open at once, or
    // `timeout` has passed (0 turns it off). Makes a client's concurrency observable.
    void HoldBodiesUntil(int open, std::chrono::milliseconds timeout);

    // --- Rate limits ---
    // Sets one client's count and reset moment (now + resetIn); at the reset the count goes
    // back to the client's limit. `token` selects the token client, else the anonymous one.
    void SetRateLimit(bool token, std::int64_t remaining, std::chrono::seconds resetIn);
    // Both clients at 0 until now + resetIn.
    void ExhaustRateLimit(std::chrono::seconds resetIn);
    void SetResetFormat(ResetFormat format);
    // Replaces "x-ratelimit-remaining" with this text ("" omits the header); nullopt: the count.
    void SetRemainingOverride(std::optional<std::string> text);
    // Answer exhausted API requests with this status (403 like the service, or 429).
    void SetExhaustedStatus(int status);

    // Asset bodies being sent right now, and the most seen at once.
    int ConcurrentBodies() const;
    int MaxConcurrentBodies() const;
    void ResetMaxConcurrentBodies();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltra
