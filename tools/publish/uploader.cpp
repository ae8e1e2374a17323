/*
 * Uploads a folder written by the build step to the hosting service's release for a tag, and reads
 * the live release back for a later build to compare against. Upload opens or creates the release,
 * lists its remote assets and compares them by name, size and digest with the folder's files. It
 * then sends new assets, then the index and its signature, and last deletes remote assets the
 * folder no longer has. Every API request goes through one Session, which applies the retry policy
 * and the stop signal. Uploads use a second HTTP client whose token origin is the release's upload
 * address.
 */
#include "uploader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "download/sha256.h"
#include "platform/platform.h"
#include "publisher.h"
#include "release/github_manager.h"
#include "release/http_client.h"
#include "release/index_signature.h"
#include "release/records.h"
#include "release/retry_policy.h"

namespace veltra::publish {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// One asset as the service lists it; AssetOf fills it, leaving id, size and digest zero or empty
// when the listing lacks them.
struct RemoteAsset {
    std::int64_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::string digest;  // "sha256:<hex>", or empty
    std::string state;   // "uploaded", or "starter" for an upload that never finished
};

struct LocalAsset {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
};

// Percent-encodes every byte outside letters, digits and "-._~", so a tag holding '/' or '?' stays
// one path segment: "v1/beta" becomes "v1%2Fbeta". Non-ASCII text is encoded byte by byte, because
// the loop reads unsigned chars.
std::string Encode(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            // Three characters ("%XX") plus the terminator fill the four-byte buffer.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string Trimmed(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The uploads address may be another host of the service; the token goes there only when it is
// the API's own origin or the service's known uploads host.
bool TrustedUploadOrigin(const std::string& api, const std::string& upload) {
    if (SameOrigin(api, upload)) return true;
    // This fixed pair of hosts counts only when the API base is the public API host itself; any
    // other API base needs its upload address on the same origin.
    return SameOrigin(api, "https://api.github.com") &&
           SameOrigin(upload, "https://uploads.github.com");
}

// How long a refusal asks us to wait: Retry-After, else the rate limit's reset when nothing
// remains; nullopt when the answer does not say.
std::optional<std::chrono::milliseconds> AdvisedWait(const HttpResponse& r) {
    const auto now = std::chrono::system_clock::now();
    if (const auto after = r.Header("Retry-After")) return ParseRetryAfter(*after, now);
    // Comparing with an optional holding "0" is false when the header is missing, so only an
    // exhausted limit falls through to the reset time.
    if (r.Header("x-ratelimit-remaining") != std::optional<std::string>("0")) return std::nullopt;
    const auto reset = r.Header("x-ratelimit-reset");
    if (!reset) return std::nullopt;
    std::int64_t at = 0;
    const auto [end, ec] = std::from_chars(reset->data(), reset->data() + reset->size(), at);
    // The reset must be a whole decimal number of epoch seconds; trailing text makes the advice
    // unknown.
    if (ec != std::errc() || end != reset->data() + reset->size()) return std::nullopt;
    // Example: reset 1000, now 997.6 s floored to 997, left 3 s, plus one gives 4000 ms; a reset
    // already past gives 1000 ms.
    const auto left = std::chrono::sys_seconds(std::chrono::seconds(at)) -
                      std::chrono::floor<std::chrono::seconds>(now);
    // A second past the reset, so the next try is not refused by a clock a little behind.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(left, std::chrono::seconds(0)) + std::chrono::seconds(1));
}

// A rate-limit refusal (primary or secondary): 403 or 429 that says when to come back.
bool RateLimited(const HttpResponse& r) {
    // A 403 with neither header is an ordinary refusal: Call returns it at once, since it is below
    // 500.
    return (r.status == 403 || r.status == 429) &&
           (r.Header("Retry-After") ||
            r.Header("x-ratelimit-remaining") == std::optional<std::string>("0"));
}

std::string Seconds(std::chrono::milliseconds wait) {
    // Rounds up to whole seconds for messages: 1500 ms prints "2 s", 1 ms "1 s".
    return std::to_string((wait.count() + 999) / 1000) + " s";
}

// Holds a reference to the caller's options, so it must not outlive them; the API client sends the
// token only to the API base origin.
class Session {
public:
    explicit Session(const UploadOptions& options)
        : options_(options),
          policy_(options.retry),
          api_(ClientOptions(options, options.apiBaseUrl)) {}

    // One request under the retry policy: network failures, 5xx and rate-limit refusals wait
    // (backoff, or what the answer advises) and try again; other answers are returned, and so is
    // the last failed answer when the policy gives up, for the caller to word.
    HttpResponse Call(HttpClient& client, HttpRequest request) {
        // The publisher's stop ends the request in progress and the waits between attempts.
        request.stop = options_.stop;
        // Keeps the last retried answer, so that when the policy gives up on a status the caller
        // gets that answer to word, not an exception.
        std::optional<HttpResponse> refused;
        try {
            return policy_.Run(
                options_.stop,
                [&](int) {
                    HttpResponse r = client.Send(request);
                    const bool limited = RateLimited(r);
                    // Any answer below 500 that is not a rate-limit refusal, 4xx included, goes
                    // back to the caller without another try.
                    if (!limited && r.status < 500) return r;
                    refused = r;
                    const std::string why =
                        limited ? "the rate limit" : "status " + std::to_string(r.status);
                    // The rate limit may end in up to an hour: waited out, not given up on.
                    if (const auto wait = AdvisedWait(r))
                        throw RetryAfterError(why, r.status, *wait);
                    // Without advice the policy's own backoff decides the wait.
                    throw HttpError(HttpError::Kind::Status, why, r.status);
                },
                [&](const RetryPolicy::Failure& f) {
                    if (f.nextDelay)
                        Line("  waiting " + Seconds(*f.nextDelay) + " (" + f.message +
                             "), then trying again");
                });
        } catch (const RetryStopped&) {
            // A stop during a request or a wait surfaces as an aborted HTTP error, which callers
            // do not turn into a status message.
            throw HttpError(HttpError::Kind::Aborted, "Stopped.");
        } catch (const HttpError& e) {
            // Other errors, and a status error when no answer was kept, propagate unchanged.
            if (e.GetKind() != HttpError::Kind::Status || !refused) throw;
            return *refused;
        }
    }

    // An empty body sends no body and no content type; `path` must start with '/' and carry its
    // own query.
    HttpResponse Api(const std::string& method, const std::string& path, std::string body = {}) {
        HttpRequest request(method, Trimmed(options_.apiBaseUrl) + path);
        request.headers = {{"Accept", "application/vnd.github+json"},
                           {"X-GitHub-Api-Version", "2022-11-28"}};
        if (!body.empty()) {
            request.body = std::move(body);
            request.contentType = "application/json";
        }
        return Call(api_, request);
    }

    void Line(const std::string& text) const {
        if (options_.onLine) options_.onLine(text);
    }

    HttpClient& ApiClient() { return api_; }
    const UploadOptions& Options() const { return options_; }

private:
    static HttpClientOptions ClientOptions(const UploadOptions& options,
                                           const std::string& origin) {
        HttpClientOptions o;
        o.bearerToken = options.token;
        o.tokenOrigin = origin;
        // An upload of a large part takes as long as it takes; a silent connection does not.
        o.timeout = std::chrono::milliseconds(0);
        o.stallLimit = std::chrono::seconds(120);
        return o;
    }

    const UploadOptions& options_;
    RetryPolicy policy_;
    HttpClient api_;
};

// Always throws. The service's "message" field is used when the body is a JSON object; otherwise
// parsing or value() throws and the first 200 bytes of the raw body stand in. Hints are added for
// 401, 403 and 404.
[[noreturn]] void Fail(const HttpResponse& r, const std::string& what) {
    std::string message;
    try {
        message = Json::parse(r.body).value("message", std::string());
    } catch (const std::exception&) {
        message = r.body.substr(0, 200);
    }
    if (r.status == 401) message += " (is the access token valid?)";
    if (r.status == 403 || r.status == 404)
        message += " (does the token have write access to the repository's contents?)";
    throw PublishError(what + " failed: " + std::to_string(r.status) +
                       (message.empty() ? "" : " " + message));
}

// A null or non-string digest stays empty, and a missing state counts as "uploaded", so such
// assets are judged by size alone in SameBytes.
RemoteAsset AssetOf(const Json& a) {
    RemoteAsset asset;
    asset.id = a.value("id", std::int64_t{0});
    asset.name = a.value("name", std::string());
    asset.size = a.value("size", std::uint64_t{0});
    if (a.contains("digest") && a["digest"].is_string())
        asset.digest = a["digest"].get<std::string>();
    asset.state = a.value("state", std::string("uploaded"));
    return asset;
}

struct Release {
    std::int64_t id = 0;
    std::string uploadUrl;  // without the {?name,label} template
    bool immutable = false;
};

// Cuts the upload address at its URI template: ".../assets{?name,label}" becomes ".../assets", to
// which SendAsset appends "?name=".
Release ReleaseOf(const Json& doc) {
    Release r;
    r.id = doc.value("id", std::int64_t{0});
    r.uploadUrl = doc.value("upload_url", std::string());
    if (const auto brace = r.uploadUrl.find('{'); brace != std::string::npos)
        r.uploadUrl.resize(brace);
    r.immutable = doc.value("immutable", false);
    return r;
}

// Reads the release of the tag, creating it when the repository has none.
Release OpenRelease(Session& s, UploadResult& result) {
    const auto& o = s.Options();
    HttpResponse r = s.Api("GET", "/repos/" + o.repository + "/releases/tags/" + Encode(o.tag));
    // A 404 on the tag means the repository has no release for it yet; any other failure stops the
    // upload.
    if (r.status == 404) {
        s.Line("Creating the release " + o.tag + " of " + o.repository + "...");
        r = s.Api(
            "POST", "/repos/" + o.repository + "/releases",
            Json{{"tag_name", o.tag}, {"name", o.tag}, {"draft", false}, {"prerelease", false}}
                .dump());
        if (r.status != 201) Fail(r, "Creating the release " + o.tag);
        result.createdRelease = true;
    } else if (!r.IsSuccess()) {
        Fail(r, "Reading the release " + o.tag);
    }
    // Parses whichever answer succeeded, the read or the creation.
    return ReleaseOf(Json::parse(r.body));
}

// Every asset of the release, a page of 100 at a time.
std::map<std::string, RemoteAsset> ListAssets(Session& s, const Release& release) {
    std::map<std::string, RemoteAsset> assets;
    std::string path =
        "/repos/" + s.Options().repository + "/releases/" + std::to_string(release.id) + "/assets";
    // Pages are asked for until one is empty or the answer has no Link header with rel="next".
    for (int page = 1;; ++page) {
        const HttpResponse r = s.Api("GET", path + "?per_page=100&page=" + std::to_string(page));
        if (!r.IsSuccess()) Fail(r, "Listing the release's assets");
        const Json list = Json::parse(r.body);
        for (const auto& a : list) {
            RemoteAsset asset = AssetOf(a);
            // Keyed by name; should a name repeat across pages, the later entry replaces the
            // earlier.
            assets[asset.name] = std::move(asset);
        }
        const auto link = r.Header("Link");
        if (list.empty() || !link || link->find("rel=\"next\"") == std::string::npos) break;
    }
    return assets;
}

// Only regular files of the folder, sorted by name as bytes, so uploads run in the same order on
// each run.
std::vector<LocalAsset> LocalAssets(const fs::path& folder) {
    std::vector<LocalAsset> assets;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        assets.push_back({platform::PathToUtf8(e.path().filename()), platform::PathToUtf8(e.path()),
                          e.file_size()});
    }
    std::sort(assets.begin(), assets.end(),
              [](const LocalAsset& a, const LocalAsset& b) { return a.name < b.name; });
    return assets;
}

bool SameBytes(const LocalAsset& local, const RemoteAsset& remote) {
    // An unfinished upload never matches, so Upload deletes and sends it again.
    if (remote.state != "uploaded" || remote.size != local.size) return false;
    // Assets from before the service kept digests are taken by size: a changed file never
    // keeps its asset name when the release is built with --previous.
    if (remote.digest.empty()) return true;
    const platform::File file(local.path, platform::OpenMode::Read);
    // The local file is hashed whole only when the service listed a digest.
    return remote.digest == "sha256:" + download::Sha256::OfFileRange(file, 0, local.size);
}

void DeleteAsset(Session& s, const RemoteAsset& asset) {
    const HttpResponse r = s.Api("DELETE", "/repos/" + s.Options().repository +
                                               "/releases/assets/" + std::to_string(asset.id));
    // A 404 is accepted: the asset is already gone.
    if (r.status != 204 && r.status != 404) Fail(r, "Deleting the asset " + asset.name);
}

// `sent` is the running byte total over all uploads of this run; it grows only after the service
// confirms the asset.
void SendAsset(Session& s, HttpClient& uploads, const Release& release, const LocalAsset& asset,
               std::uint64_t& sent, std::uint64_t total) {
    HttpRequest request("POST", release.uploadUrl + "?name=" + Encode(asset.name));
    request.headers = {{"Accept", "application/vnd.github+json"}};
    request.body = HttpFileBody{asset.path, 0, asset.size};
    request.contentType =
        asset.name.ends_with(".json") ? "application/json" : "application/octet-stream";
    const std::uint64_t before = sent;
    // Progress is capped at the asset's size, so bytes sent again by a retried request never push
    // the report past this asset's share.
    request.onSent = [&](std::uint64_t done) {
        if (s.Options().onProgress)
            s.Options().onProgress(before + std::min(done, asset.size), total);
    };
    const HttpResponse r = s.Call(uploads, request);
    // Only 201 Created counts; other answers, including ones returned after retries gave up, fail
    // the upload.
    if (r.status != 201) Fail(r, "Uploading " + asset.name);
    const RemoteAsset stored = AssetOf(Json::parse(r.body));
    // The service renames what it does not keep; our names are all kept, so a rename is a fault.
    if (stored.name != asset.name)
        throw PublishError("The service stored '" + asset.name + "' as '" + stored.name +
                           "'; build the release again.");
    sent = before + asset.size;
}

}  // namespace

UploadResult Upload(const UploadOptions& options) {
    if (options.token.empty())
        throw PublishError(
            "Uploading needs an access token with write access to the repository's contents: set "
            "accessToken in the settings or VELTRA_ACCESS_TOKEN.");
    if (options.repository.empty())
        throw PublishError(
            "No repository: give --repository owner/name (or set repository in the settings).");
    const fs::path folder = platform::PathFromUtf8(options.folder);
    // Requiring assets/index.json also ensures that the index lookup in step 2 finds an element.
    if (!fs::is_regular_file(folder / "assets" / "index.json"))
        throw PublishError("'" + options.folder +
                           "' is not a release folder written by `veltra-publish build`.");

    UploadResult result;
    Session s(options);
    const Release release = OpenRelease(s, result);
    // Checked before any asset is sent or deleted, since none of them could change.
    if (release.immutable)
        throw PublishError(
            "The release " + options.tag + " of " + options.repository +
            " is immutable: its assets can no longer change. Turn off immutable releases in the "
            "repository's settings, delete the release " +
            options.tag + " (players keep their files), and run upload again.");
    // Refused before any request goes to the upload address, so the token is never sent to a
    // foreign host.
    if (release.uploadUrl.empty() || !TrustedUploadOrigin(options.apiBaseUrl, release.uploadUrl))
        throw PublishError("The release's upload address '" + release.uploadUrl +
                           "' is not the service's; the token is not sent there.");
    HttpClientOptions uploadOptions;
    uploadOptions.bearerToken = options.token;
    // The token is bound to the upload address's origin, separately from the API client's.
    uploadOptions.tokenOrigin = release.uploadUrl;
    uploadOptions.timeout = std::chrono::milliseconds(0);
    uploadOptions.stallLimit = std::chrono::seconds(120);
    HttpClient uploads(uploadOptions);

    auto remote = ListAssets(s, release);
    const auto local = LocalAssets(folder / "assets");
    const std::string indexName(kIndexAssetName), signatureName(kIndexSignatureAssetName);
    std::vector<const LocalAsset*> toSend;
    std::uint64_t total = 0;
    for (const auto& a : local) {
        // The index and its signature are left for step 2, after every asset they name is in
        // place.
        if (a.name == indexName || a.name == signatureName) continue;
        const auto it = remote.find(a.name);
        if (it != remote.end() && SameBytes(a, it->second)) {
            ++result.unchanged;
            continue;
        }
        // A same-named asset that never finished uploading falls through and is queued; step 1
        // deletes it before sending.
        if (it != remote.end() && it->second.state == "uploaded")
            throw PublishError(
                "The release already has an asset '" + a.name +
                "' with other bytes. Build the release with --previous (the folder of the live "
                "release) so changed files get fresh names, then upload that.");
        toSend.push_back(&a);
        total += a.size;
    }
    // The index and signature count in the total whether or not step 2 sends them.
    for (const auto& a : local)
        if (a.name == indexName || a.name == signatureName) total += a.size;
    s.Line(std::to_string(toSend.size()) + (toSend.size() == 1 ? " asset" : " assets") +
           " to upload, " + std::to_string(result.unchanged) + " unchanged.");

    // 1. New and changed assets: no live index names them yet.
    std::uint64_t sent = 0;
    for (const auto* a : toSend) {
        if (const auto it = remote.find(a->name); it != remote.end())
            DeleteAsset(s, it->second);  // a broken upload
        SendAsset(s, uploads, release, *a, sent, total);
        ++result.uploaded;
        s.Line("  uploaded " + a->name);
    }
    // 2. The index, its signature before it: a player who reads the release between the two
    // steps finds no index and tries again later, never an index naming missing assets.
    const auto indexIt = std::find_if(local.begin(), local.end(),
                                      [&](const LocalAsset& a) { return a.name == indexName; });
    const auto signatureIt = std::find_if(
        local.begin(), local.end(), [&](const LocalAsset& a) { return a.name == signatureName; });
    // operator[] runs only after count() found the name, so these lookups add no entries to
    // `remote`.
    const bool indexSame = remote.count(indexName) && SameBytes(*indexIt, remote[indexName]);
    // Without a local signature the pair matches only when the release has none either, so a stale
    // signature forces both to be replaced.
    const bool signatureSame =
        signatureIt == local.end()
            ? !remote.count(signatureName)
            : remote.count(signatureName) && SameBytes(*signatureIt, remote[signatureName]);
    if (!indexSame || !signatureSame) {
        // Both old assets are deleted before either new one is sent, and the index goes last, so
        // the new index never appears without its signature.
        if (remote.count(indexName)) DeleteAsset(s, remote[indexName]);
        if (remote.count(signatureName)) DeleteAsset(s, remote[signatureName]);
        if (signatureIt != local.end()) {
            SendAsset(s, uploads, release, *signatureIt, sent, total);
            ++result.uploaded;
        }
        SendAsset(s, uploads, release, *indexIt, sent, total);
        ++result.uploaded;
        s.Line("  replaced the index");
    }
    // Counts only bytes actually sent, not unchanged assets.
    result.bytes = sent;
    // 3. Assets no index names any more.
    std::map<std::string, bool> wanted;
    // Every local name, the index and signature included, is kept; any remote asset outside that
    // set is deleted, unfinished uploads among them.
    for (const auto& a : local) wanted[a.name] = true;
    for (const auto& [name, asset] : remote) {
        if (wanted.count(name)) continue;
        DeleteAsset(s, asset);
        ++result.deleted;
        s.Line("  deleted " + name);
    }
    return result;
}

LiveRelease ReadLiveRelease(const UploadOptions& options) {
    if (options.repository.empty())
        throw PublishError(
            "No repository: give --repository owner/name (or set repository in the settings).");
    Session s(options);
    LiveRelease live;
    const HttpResponse r =
        s.Api("GET", "/repos/" + options.repository + "/releases/tags/" + Encode(options.tag));
    // No release for the tag: `exists` stays false and there are no assets and no index text.
    if (r.status == 404) return live;
    if (!r.IsSuccess()) Fail(r, "Reading the release " + options.tag);
    live.exists = true;
    const Release release = ReleaseOf(Json::parse(r.body));
    const auto assets = ListAssets(s, release);
    for (const auto& [name, a] : assets)
        if (a.state == "uploaded") live.assets.push_back({a.name, a.size, a.digest});
    const auto index = assets.find(std::string(kIndexAssetName));
    // With no finished index the text stays empty, and the build then matches against no previous
    // entries.
    if (index == assets.end() || index->second.state != "uploaded") return live;
    // The size listed by the service is checked before anything is downloaded.
    if (index->second.size > kMaxIndexBytes)
        throw PublishError("The live index.json is larger than the launcher reads (" +
                           std::to_string(kMaxIndexBytes) + " bytes).");
    // The asset's API address answers with its bytes (or a redirect to storage, which the client
    // follows without the token).
    HttpRequest request("GET", Trimmed(options.apiBaseUrl) + "/repos/" + options.repository +
                                   "/releases/assets/" + std::to_string(index->second.id));
    request.headers = {{"Accept", "application/octet-stream"},
                       {"X-GitHub-Api-Version", "2022-11-28"}};
    const HttpResponse body = s.Call(s.ApiClient(), request);
    if (!body.IsSuccess()) Fail(body, "Reading the live index.json");
    // When the listing gives a digest, the downloaded bytes must hash to it; without one the text
    // is taken as it arrives.
    if (!index->second.digest.empty() &&
        index->second.digest !=
            "sha256:" + download::Sha256::Hex(std::as_bytes(std::span(body.body))))
        throw PublishError(
            "The live index.json did not arrive as the service lists it; try again.");
    live.indexText = body.body;
    return live;
}

}  // namespace veltra::publish
