#include "release_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "download/sha256.h"
#include "platform/platform.h"
#include "release/json_conventions.h"

namespace veltra {
namespace {

using Json = nlohmann::json;
using SysClock = std::chrono::system_clock;

// The largest slice one provider call reads and writes, and the size of each body's buffer: 1 MiB.
constexpr std::size_t kBlock = 1024 * 1024;

// A request's place in the request log: httplib runs a request's pre-routing and its handler
// (body included) on one worker thread, so the handler finds its record through the thread.
struct RequestSlot {
    // The requestsEpoch current when the record was added. A different epoch means the log was
    // cleared since, and `at` no longer names this request.
    std::uint64_t epoch = 0;
    // SIZE_MAX until PreRoute fills the slot, so every `at < requests.size()` check rejects an
    // unset slot.
    std::size_t at = SIZE_MAX;
};
// Written by PreRoute on the worker thread. ServeBytes copies it into the body provider, and the
// echo handler reads it to store the body.
thread_local RequestSlot servingRequest;

// One asset as served. The id builds API addresses, the name builds storage and web addresses,
// path is read for the bytes, and size, not the file's current length, bounds ranges and
// Content-Length.
struct AssetFile {
    // Starts at 1. Scan numbers assets in name order, and uploads take nextId.
    int id = 0;
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    // In the platform's ticks, the unit json::FormatIso8601Utc takes; LimitHeaders converts
    // seconds with kTicksPerSecond for the same formatter.
    std::int64_t createdAt = 0;
    std::string digest;  // "sha256:<hex>" for uploaded assets, empty (null) for scanned ones
};

// One client's bucket: requests left, and the whole second at which LimitOf refills it.
// SetRateLimit may store a negative remaining; headers show it as 0.
struct Limit {
    std::int64_t remaining = 0;
    SysClock::time_point reset;
};

// A download fault for the next `count` bodies. ServeBytes consumes one from the shared copy and
// gives each affected body its own copy with count 1.
struct CountedFault {
    int count = 0;
    std::uint64_t bytes = 0;
    // Only the stall fault uses this: how long the body waits after reaching `bytes`.
    std::chrono::milliseconds pause{0};
};

// Formats seconds since the epoch as "Wkd, DD Mon YYYY HH:MM:SS GMT", the form used in HTTP date
// headers.
std::string Rfc1123(std::int64_t epochSeconds) {
    // Calendar arithmetic rather than gmtime_r/gmtime_s: the same on every platform, no locale.
    using namespace std::chrono;
    // Indexed by weekday::c_encoding, which counts Sunday as 0.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds t{seconds{epochSeconds}};
    // floor, not truncation: the day is the midnight at or before t, so t - day is always the time
    // of day, also for negative epochs.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    // The format yields 29 characters, well within 64.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

// Whole seconds; duration_cast truncates any fraction toward zero.
std::int64_t EpochSeconds(SysClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "bytes=N-", "bytes=N-M" or "bytes=-S" against a length; false when the header is not one range.
bool ParseRange(const std::string& header, std::uint64_t size, std::uint64_t& first,
                std::uint64_t& last, bool& satisfiable) {
    const std::string prefix = "bytes=";
    // A starts-with test. A unit other than bytes writes nothing and returns false, so ServeBytes
    // sends the whole asset with 200.
    if (header.rfind(prefix, 0) != 0) return false;
    const std::string spec = header.substr(prefix.size());
    // A list of ranges is refused whole: no multipart answers are built.
    if (spec.find(',') != std::string::npos) return false;
    const auto dash = spec.find('-');
    if (dash == std::string::npos) return false;
    const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
    try {
        // Suffix form, the last S bytes. Example: size 1000 and "bytes=-200" give 800..999; a
        // suffix of 1000 or more starts at 0. A zero suffix or an empty asset is unsatisfiable,
        // which ServeBytes answers with 416.
        if (a.empty()) {
            if (b.empty()) return false;
            const std::uint64_t suffix = std::stoull(b);
            satisfiable = suffix > 0 && size > 0;
            first = suffix >= size ? 0 : size - suffix;
            last = size == 0 ? 0 : size - 1;
            return true;
        }
        // Example: size 1000 and "bytes=900-2000" give 900..999, since the end is clamped to the
        // last byte; "bytes=1000-" gives first 1000, which is not below the size, so it is
        // unsatisfiable.
        first = std::stoull(a);
        last = b.empty() ? (size == 0 ? 0 : size - 1)
                         : std::min<std::uint64_t>(std::stoull(b), size - 1);
        if (!b.empty() && std::stoull(b) < first) return false;
        satisfiable = first < size;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Bytes as lowercase hex: request bodies may be any bytes, JSON strings may not.
std::string Hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        // High nibble first, so byte 0xA5 becomes "a5" and each byte takes exactly two characters.
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

}  // namespace

// Maps the text of the control key "resetFormat". Unknown text throws; raised inside the
// /__control handler, that becomes a 500 carrying this message.
ResetFormat ResetFormatFromText(const std::string& text) {
    if (text == "epoch") return ResetFormat::EpochSeconds;
    if (text == "iso") return ResetFormat::Iso8601Utc;
    if (text == "rfc1123") return ResetFormat::Rfc1123;
    if (text == "omitted") return ResetFormat::Omitted;
    if (text == "garbage") return ResetFormat::Garbage;
    throw std::invalid_argument("Unknown reset format: " + text);
}

// All server state. `mutex` guards the assets, the request log, the rate-limit buckets and the
// fault settings; `stopMutex` guards stopping and the hold; the body counters are atomics and need
// no lock.
struct ReleaseServer::Impl {
    ReleaseServerOptions options;
    // Always built. `storage` exists only for TLS or separate storage; otherwise the API server
    // answers the storage routes too, and storagePort equals apiPort.
    httplib::Server api;
    std::unique_ptr<httplib::Server> storage;
    std::thread apiThread, storageThread;
    // 0 until Listen binds; addresses built before Start carry port 0.
    int apiPort = 0, storagePort = 0;

    // Mutable so const readers such as FindById can lock it.
    mutable std::mutex mutex;
    std::vector<AssetFile> assets;
    // One record per request except the three control paths, appended by PreRoute in arrival
    // order.
    std::vector<ServedRequest> requests;
    std::uint64_t requestsEpoch = 0;      // grows when the log is cleared
    std::map<std::string, Limit> limits;  // by Authorization value; "" is anonymous
    // Requests still to fail since FailNext, and the status they get. failPrefix "" matches every
    // path, since rfind("", 0) is 0.
    int failCount = 0, failStatus = 500;
    std::string failPrefix;
    std::string failRetryAfter;  // "Retry-After" of injected failures; "" sends none
    // Download-side faults (see the header).
    bool storageRefusesHead = false;
    std::map<std::string, std::pair<int, int>> assetFailures;      // asset name -> (count, status)
    std::map<std::string, std::pair<std::uint64_t, int>> tampers;  // asset name -> (offset, count)
    CountedFault slow;      // bytes: the rate of the next `count` bodies
    int overlongCount = 0;  // bodies that go on past the asset's end
    int holdUntil = 0;      // bodies wait until this many are open at once
    std::chrono::milliseconds holdTimeout{0};
    CountedFault drop, stall;
    bool ignoreRanges = false, omitAcceptRanges = false, omitLength = false;
    // Bytes per second for every body; 0 leaves bodies unpaced. A pending `slow` fault replaces it
    // for its own bodies.
    std::uint64_t throttle = 0;
    ResetFormat resetFormat = ResetFormat::EpochSeconds;
    // nullopt sends the real count, "" omits the header, and any other text is sent as it is.
    std::optional<std::string> remainingOverride;
    // Status of an answer whose client has 0 or fewer requests left.
    int exhaustedStatus = 403;

    // `bodies` counts bodies from their first provider call until their last bytes or their
    // release; `maxBodies` is the highest count reached since it was last reset.
    std::atomic<int> bodies{0}, maxBodies{0};
    std::mutex stopMutex;
    std::condition_variable stopCv;
    std::condition_variable holdCv;  // under stopMutex
    // Set once by StopAccepting and never cleared: sleeps and holds end at once, and overlong
    // bodies stop.
    bool stopping = false;
    // Once `holdUntil` bodies were open together the held ones go, even if one of them has ended
    // before the others woke to see the count (under stopMutex; HoldBodiesUntil resets it).
    bool holdReached = false;

    // Starts from options.release and is set by the create route. The tag, list, upload and web
    // download routes answer 404 while it is false.
    bool releaseExists = true;
    // The id of the next upload. Only Scan lowers it, back to one past the scanned count.
    int nextId = 1;
    // The release's document as last built (under `mutex`; empty once the assets change). The
    // service answers an unchanged release from its cache too; building the JSON of a thousand
    // assets per request would make the server, not the client, the cost a bench measures.
    std::string releaseDocument;
    // Atomic because Hidden reads it without taking `mutex`.
    std::atomic<bool> privateRepository{false};

    explicit Impl(ReleaseServerOptions o)
        : options(std::move(o)),
          releaseExists(options.release),
          privateRepository(options.privateRepository) {}

    void UploadRoutes(httplib::Server& server);

    // Only the storage port speaks TLS, and only when a certificate is set; the API server is a
    // plain httplib::Server.
    std::string Origin(int port) const {
        const bool tls = !options.certificate.empty() && port == storagePort;
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
    }

    // Builds the list outside the lock, so hashing large files does not block requests, then swaps
    // it in. Only regular files directly in the root count. Uploaded assets were written to the
    // root, so they reappear with ids from name order, and with a digest only when options.digests
    // is set.
    void Scan() {
        namespace fs = std::filesystem;
        std::vector<AssetFile> found;
        // directory_iterator throws when the root is missing or unreadable; from Start that
        // happens before any port is bound.
        for (const auto& entry : fs::directory_iterator(platform::PathFromUtf8(options.root))) {
            if (!entry.is_regular_file()) continue;
            AssetFile file;
            file.name = platform::PathToUtf8(entry.path().filename());
            file.path = platform::PathToUtf8(entry.path());
            const auto info = platform::Stat(file.path);
            file.size = info.size;
            file.createdAt = options.createdAt ? *options.createdAt : info.times.lastWrite;
            if (options.digests) {
                const platform::File bytes(file.path, platform::OpenMode::Read);
                // Hashes the whole file, from offset 0 to its size.
                file.digest = "sha256:" + download::Sha256::OfFileRange(bytes, 0, file.size);
            }
            found.push_back(std::move(file));
        }
        std::sort(found.begin(), found.end(),
                  [](const AssetFile& a, const AssetFile& b) { return a.name < b.name; });
        // Ids follow name order: "a.bin" and "b.bin" become 1 and 2.
        for (std::size_t i = 0; i < found.size(); ++i) found[i].id = static_cast<int>(i + 1);
        std::lock_guard lock(mutex);
        nextId = static_cast<int>(found.size()) + 1;
        assets = std::move(found);
        // Drops the cached document, so the next tag request rebuilds it with the new list.
        releaseDocument.clear();
    }

    // Returns a copy, so the caller can keep using the asset after the lock is released.
    std::optional<AssetFile> FindById(int id) const {
        std::lock_guard lock(mutex);
        for (const auto& a : assets)
            if (a.id == id) return a;
        return std::nullopt;
    }

    // With assetUrlsOnStorage the API address points at the storage port, which also serves this
    // route because Routes registers it before its API-only part.
    std::string AssetApiUrl(const AssetFile& a) const {
        const int port = options.assetUrlsOnStorage ? storagePort : apiPort;
        return Origin(port) + "/repos/" + options.repository + "/releases/assets/" +
               std::to_string(a.id);
    }

    // Names may hold blanks, parentheses or non-ASCII letters: addresses are percent-encoded.
    static std::string Encoded(const std::string& name) {
        std::string encoded;
        for (const unsigned char c : name) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                encoded += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                encoded += hex;
            }
        }
        return encoded;
    }

    std::string StorageUrl(const AssetFile& a) const {
        return Origin(storagePort) + "/storage/" + std::to_string(a.id) + "/" + Encoded(a.name);
    }

    // The web address, on the API's port under the repository's own path (the service's web
    // origin is another host; the request log tells the two apart by path).
    std::string WebUrl(const AssetFile& a) const {
        return Origin(apiPort) + "/" + options.repository + "/releases/download/" + options.tag +
               "/" + Encoded(a.name);
    }

    // A private repository is invisible without a token: 404, as the service answers.
    bool Hidden(const httplib::Request& req, httplib::Response& res) const {
        if (!privateRepository.load() || req.has_header("Authorization")) return false;
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
        return true;
    }

    // The asset's metadata object. The digest is JSON null for scanned assets hashed without
    // options.digests, and created_at and updated_at are the same time.
    Json AssetJson(const AssetFile& a) const {
        return Json{{"url", AssetApiUrl(a)},
                    {"id", a.id},
                    {"node_id", "RA_" + std::to_string(a.id)},
                    {"name", a.name},
                    {"label", nullptr},
                    {"uploader", {{"login", "veltra"}, {"id", 1}, {"type", "User"}}},
                    {"content_type", "application/octet-stream"},
                    {"state", "uploaded"},
                    {"size", a.size},
                    {"digest", a.digest.empty() ? Json(nullptr) : Json(a.digest)},
                    {"download_count", 0},
                    {"created_at", json::FormatIso8601Utc(a.createdAt)},
                    {"updated_at", json::FormatIso8601Utc(a.createdAt)},
                    {"browser_download_url", WebUrl(a)}};
    }

    // The release's JSON, as the service shapes it. Caller holds `mutex`.
    std::string ReleaseDocument() const {
        // Built from the current asset list in its stored order: name order after a scan, with
        // uploads appended.
        Json list = Json::array();
        for (const auto& a : assets) list.push_back(AssetJson(a));
        const std::string base = Origin(apiPort) + "/repos/" + options.repository;
        const Json doc{{"url", base + "/releases/1"},
                       {"assets_url", base + "/releases/1/assets"},
                       {"html_url", base + "/releases/tag/" + options.tag},
                       {"id", 1},
                       {"node_id", "RE_1"},
                       {"tag_name", options.tag},
                       {"target_commitish", "main"},
                       {"name", options.releaseName.empty() ? options.tag : options.releaseName},
                       {"draft", false},
                       {"prerelease", false},
                       {"created_at", "2024-01-01T00:00:00Z"},
                       {"published_at", "2024-01-01T00:00:00Z"},
                       {"author", {{"login", "veltra"}, {"id", 1}}},
                       {"tarball_url", nullptr},
                       {"zipball_url", nullptr},
                       {"body", options.releaseBody},
                       {"immutable", options.immutable},
                       {"upload_url", Origin(apiPort) + "/uploads/repos/" + options.repository +
                                          "/releases/1/assets{?name,label}"},
                       {"assets", list}};
        // Compact JSON; the tag route caches it in releaseDocument until the assets change.
        return doc.dump();
    }

    // Anonymous ("") or the token client ("token").
    static std::string ClientKey(const httplib::Request& req) {
        // Only two buckets exist: every request with an Authorization header shares the "token"
        // bucket, whatever its value.
        return req.has_header("Authorization") ? "token" : "";
    }

    // Current limit of a client, reset when its time has come. Caller holds `mutex`.
    Limit& LimitOf(const std::string& key) {
        const auto now = SysClock::now();
        auto it = limits.find(key);
        const std::int64_t full = key.empty() ? options.anonymousLimit : options.tokenLimit;
        const auto next = std::chrono::floor<std::chrono::seconds>(now + options.resetPeriod);
        if (it == limits.end()) {
            it = limits.emplace(key, Limit{full, next}).first;
        } else if (now >= it->second.reset) {
            it->second = Limit{full, next};
        }
        return it->second;
    }

    void LimitHeaders(httplib::Response& res, const Limit& limit, const std::string& key) const {
        // The bucket's full size picks the limit header; "used" is full minus remaining, never
        // below 0, so a remaining set above the full size shows 0 used.
        const std::int64_t full = key.empty() ? options.anonymousLimit : options.tokenLimit;
        if (!remainingOverride) {
            res.set_header("x-ratelimit-remaining",
                           std::to_string(std::max<std::int64_t>(limit.remaining, 0)));
        } else if (!remainingOverride->empty()) {
            res.set_header("x-ratelimit-remaining", *remainingOverride);
        }
        res.set_header("x-ratelimit-limit", std::to_string(full));
        res.set_header("x-ratelimit-used",
                       std::to_string(std::max<std::int64_t>(full - limit.remaining, 0)));
        res.set_header("x-ratelimit-resource", "core");
        const std::int64_t epoch = EpochSeconds(limit.reset);
        switch (resetFormat) {
            case ResetFormat::EpochSeconds:
                res.set_header("x-ratelimit-reset", std::to_string(epoch));
                break;
            case ResetFormat::Iso8601Utc:
                // The ISO formatter takes platform ticks, so the epoch seconds are scaled first.
                res.set_header("x-ratelimit-reset",
                               json::FormatIso8601Utc(epoch * platform::kTicksPerSecond));
                break;
            case ResetFormat::Rfc1123:
                res.set_header("x-ratelimit-reset", Rfc1123(epoch));
                break;
            case ResetFormat::Garbage:
                // A value no client can read as a time.
                res.set_header("x-ratelimit-reset", "soon");
                break;
            case ResetFormat::Omitted:
                break;
        }
    }

    // Counts one API request; false (with the answer set) when the client has nothing left.
    bool Count(const httplib::Request& req, httplib::Response& res) {
        const std::string key = ClientKey(req);
        std::lock_guard lock(mutex);
        Limit& limit = LimitOf(key);
        // An exhausted answer still carries the rate-limit headers. Only successful calls
        // decrement, so counting alone never takes remaining below 0.
        if (limit.remaining <= 0) {
            LimitHeaders(res, limit, key);
            res.status = exhaustedStatus;
            res.set_content(R"({"message":"API rate limit exceeded."})", "application/json");
            return false;
        }
        --limit.remaining;
        LimitHeaders(res, limit, key);
        return true;
    }

    // Runs before every route on both servers. The three control paths are left out so that
    // reading the log does not add to it and control requests never meet an injected failure.
    httplib::Server::HandlerResponse PreRoute(const httplib::Request& req, httplib::Response& res,
                                              int port) {
        if (req.path == "/__control" || req.path == "/__requests" || req.path == "/__state")
            return httplib::Server::HandlerResponse::Unhandled;
        std::lock_guard lock(mutex);
        ServedRequest seen{req.method,
                           req.path,
                           req.has_header("Authorization"),
                           req.get_header_value("Range"),
                           req.get_header_value("Accept"),
                           req.get_header_value("User-Agent"),
                           port};
        seen.contentType = req.get_header_value("Content-Type");
        seen.contentLength = req.get_header_value("Content-Length");
        requests.push_back(std::move(seen));
        // The request's handler runs on this thread next: it finds its record through this.
        servingRequest = RequestSlot{requestsEpoch, requests.size() - 1};
        // An injected failure is the whole answer: httplib must not cut a range out of it.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Storage-only faults, checked in order: HEAD refusal first, then per-asset failures.
        if (req.path.rfind("/storage/", 0) == 0) {
            if (storageRefusesHead && req.method == "HEAD") {
                // An empty 403, which some storage origins answer to HEAD.
                res.status = 403;
                res.set_content("", "application/xml");
                return httplib::Server::HandlerResponse::Handled;
            }
            const auto slash = req.path.find_last_of('/');
            // Keyed by the last path segment: "/storage/3/app.zip" looks up "app.zip".
            const auto it = assetFailures.find(req.path.substr(slash + 1));
            // Counts of 0 or less never fire; each failure spends one.
            if (it != assetFailures.end() && it->second.first > 0) {
                --it->second.first;
                res.status = it->second.second;
                res.set_content(R"({"message":"Injected failure"})", "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // A request with a body is failed by its handler, once the body is read: answered here,
        // the unread body would stay on the kept-alive connection and be taken for the next
        // request.
        if (!HasBody(req) && InjectedFailureLocked(req, res))
            return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // Content-Length "0" counts as no body; chunked bodies are found by their Transfer-Encoding
    // header.
    static bool HasBody(const httplib::Request& req) {
        const auto length = req.get_header_value("Content-Length");
        return (!length.empty() && length != "0") || req.has_header("Transfer-Encoding");
    }

    // Caller holds `mutex`. Only requests whose path starts with failPrefix spend the count, so
    // other paths pass untouched.
    bool InjectedFailureLocked(const httplib::Request& req, httplib::Response& res) {
        if (failCount <= 0 || req.path.rfind(failPrefix, 0) != 0) return false;
        --failCount;
        res.status = failStatus;
        if (!failRetryAfter.empty()) res.set_header("Retry-After", failRetryAfter);
        res.set_content(R"({"message":"Injected failure"})", "application/json");
        return true;
    }

    // The failure injected into a request whose body has been read.
    bool InjectedFailure(const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        return InjectedFailureLocked(req, res);
    }

    // Adds body bytes to the request's record, unless the log was cleared since it was made.
    void CountSent(const RequestSlot& slot, std::int64_t bytes) {
        std::lock_guard lock(mutex);
        if (slot.epoch == requestsEpoch && slot.at < requests.size())
            requests[slot.at].sent += static_cast<std::uint64_t>(bytes);
    }

    // True after waiting the whole time; false as soon as stopping is set, which tells the
    // provider to end the body.
    bool PausableSleep(std::chrono::milliseconds d) {
        std::unique_lock lock(stopMutex);
        return !stopCv.wait_for(lock, d, [&] { return stopping; });
    }

    // Takes every setting under one lock, so each body sees a consistent set and counted faults
    // are spent once per body. Counted faults and tampering apply only to GET bodies, never to
    // HEAD.
    void ServeBytes(const httplib::Request& req, httplib::Response& res, const AssetFile& asset) {
        std::uint64_t first = 0, last = asset.size == 0 ? 0 : asset.size - 1;
        bool ranged = false;
        bool ignore = false, omitRanges = false, noLength = false;
        std::uint64_t rate = 0;
        CountedFault dropFault, stallFault;
        bool overlong = false;
        int hold = 0;
        std::chrono::milliseconds holdFor{0};
        std::optional<std::uint64_t> tamperAt;
        {
            std::lock_guard lock(mutex);
            if (const auto t = tampers.find(asset.name);
                t != tampers.end() && req.method != "HEAD" && t->second.second != 0) {
                tamperAt = t->second.first;
                if (t->second.second > 0) --t->second.second;
            }
            ignore = ignoreRanges;
            omitRanges = omitAcceptRanges;
            noLength = omitLength;
            rate = throttle;
            hold = holdUntil;
            holdFor = holdTimeout;
            if (req.method != "HEAD") {
                if (slow.count > 0) {
                    --slow.count;
                    rate = slow.bytes;
                }
                if (overlongCount > 0) {
                    --overlongCount;
                    overlong = true;
                    noLength = true;  // a length would end the body where the client expects
                }
                if (drop.count > 0) {
                    --drop.count;
                    // The shared count already went down; this copy's count of 1 only marks that
                    // this body carries the fault.
                    dropFault = drop;
                    dropFault.count = 1;
                }
                if (stall.count > 0) {
                    --stall.count;
                    stallFault = stall;
                    stallFault.count = 1;
                }
            }
        }
        // httplib would apply the range again on top of ours: this server decides alone.
        const_cast<httplib::Request&>(req).ranges.clear();
        // The library adds "Accept-Ranges: bytes" to HEAD answers that have none, so "omitted"
        // is said with "none": either way no "bytes" reaches the client.
        res.set_header("Accept-Ranges", omitRanges ? "none" : "bytes");
        const std::string rangeHeader = req.get_header_value("Range");
        if (!rangeHeader.empty() && !ignore) {
            bool satisfiable = false;
            if (ParseRange(rangeHeader, asset.size, first, last, satisfiable)) {
                if (!satisfiable) {
                    res.status = 416;
                    res.set_header("Content-Range", "bytes */" + std::to_string(asset.size));
                    return;
                }
                ranged = true;
            }
        }
        // Example: the range 100-199 gives 100 bytes. An empty asset gives 0, although first and
        // last are both 0.
        const std::uint64_t length = asset.size == 0 ? 0 : last - first + 1;
        res.status = ranged ? 206 : 200;
        if (ranged) {
            res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                std::to_string(last) + "/" +
                                                std::to_string(asset.size));
        }
        // Empty bodies get no provider, so they are never counted in `bodies` and no fault reaches
        // them.
        if (length == 0) {
            res.set_content("", "application/octet-stream");
            return;
        }
        // httplib copies the provider, and the chunked wrapper copies it again; shared pointers
        // keep one file, one buffer and one set of counters per body.
        auto file = std::make_shared<platform::File>(asset.path, platform::OpenMode::Read);
        auto counted = std::make_shared<bool>(false);
        auto sent = std::make_shared<std::uint64_t>(0);
        auto buffer = std::make_shared<std::vector<char>>(kBlock);
        // Copied now, on the thread PreRoute ran on, so the provider finds this request's record.
        const RequestSlot slot = servingRequest;
        auto provide = [this, file, counted, sent, buffer, first, length, dropFault, stallFault,
                        rate, overlong, hold, holdFor, slot,
                        tamperAt](std::size_t offset, httplib::DataSink& sink) -> bool {
            // First call only: the body counts as open from here.
            if (!*counted && *sent == 0) {
                *counted = true;
                const int now = ++bodies;
                int seen = maxBodies.load();
                // compare_exchange_weak reloads `seen` when it fails; the loop ends once maxBodies
                // is at least `now`.
                while (now > seen && !maxBodies.compare_exchange_weak(seen, now)) {
                }
                if (hold > 0) {
                    // No byte goes out before `hold` bodies are open at once (or the time is up):
                    // a client's concurrency shows without depending on timing.
                    std::unique_lock lock(stopMutex);
                    // Latched: once any body sees the count reach `hold`, every waiting body goes,
                    // even if the count drops before it wakes.
                    if (now >= hold) holdReached = true;
                    holdCv.notify_all();
                    // Waits at most holdFor. Each held body keeps its worker thread, so a hold of
                    // N bodies can only be reached with at least N threads in the pool.
                    holdCv.wait_for(lock, holdFor, [&] { return stopping || holdReached; });
                }
            }
            // Past the body's end, reached in the chunked mode.
            if (offset >= length) {
                if (overlong) {
                    // Past the asset's end: the same bytes again, for as long as the client reads.
                    std::fill(buffer->begin(), buffer->end(), 'X');
                    // Filler, not file bytes, written until the client stops reading or the server
                    // stops.
                    return !stopping && sink.write(buffer->data(), buffer->size());
                }
                // Ends the chunked body.
                sink.done();
                return true;
            }
            std::uint64_t want = std::min<std::uint64_t>(kBlock, length - offset);
            if (dropFault.count > 0) {
                // Example: a drop at 5000 bytes trims the first write to 5000; the next call finds
                // 5000 sent and returns false, which closes the connection. A drop at 0 closes it
                // before any byte.
                if (*sent >= dropFault.bytes) return false;  // close the connection mid-body
                want = std::min<std::uint64_t>(want, dropFault.bytes - *sent);
            }
            // Trims the write so the body stops exactly at the stall point before pausing.
            if (stallFault.count > 0 && *sent < stallFault.bytes) {
                want = std::min<std::uint64_t>(want, stallFault.bytes - *sent);
            }
            if (rate > 0) {
                // Paced in slices of 1/20 s, each slept before it is sent.
                want = std::min<std::uint64_t>(want, std::max<std::uint64_t>(1, rate / 20));
                const auto d = std::chrono::microseconds(want * 1'000'000 / rate);
                // The cast to milliseconds truncates, so a slice shorter than 1 ms is not slept at
                // all.
                if (!PausableSleep(std::chrono::duration_cast<std::chrono::milliseconds>(d)))
                    return false;
            }
            // Reads at the absolute asset offset, so a range starting at 1000 reads from byte 1000
            // on.
            const std::size_t got = file->ReadAt(
                first + offset,
                std::span<std::byte>(reinterpret_cast<std::byte*>(buffer->data()), want));
            // Nothing read, at the end of the file: the body is ended without its remaining bytes.
            if (got == 0) return false;
            // Flips every bit of one byte, addressed by its asset offset. Example: tamperAt 1500,
            // a range from 1000, offset 0 and 1000 bytes read flip buffer[500]; ranges that do not
            // cover byte 1500 go out untouched.
            if (tamperAt && *tamperAt >= first + offset && *tamperAt < first + offset + got)
                (*buffer)[*tamperAt - (first + offset)] ^= static_cast<char>(0xFF);
            if (offset + got >= length && *counted && !overlong) {
                // Leave the count before the last bytes go out, so a client that has its whole
                // body never finds it still counted.
                *counted = false;
                --bodies;
            }
            // Counted before the write: a client that has the bytes finds them in the log.
            CountSent(slot, static_cast<std::int64_t>(got));
            if (!sink.write(buffer->data(), got)) {
                // Takes back the count of bytes that never went out.
                CountSent(slot, -static_cast<std::int64_t>(got));
                return false;
            }
            const std::uint64_t before = *sent;
            *sent += got;
            // Fires once per body, on the write that reaches the stall point.
            if (stallFault.count > 0 && before < stallFault.bytes && *sent >= stallFault.bytes) {
                if (!PausableSleep(stallFault.pause)) return false;
            }
            return true;
        };
        // httplib calls this when the response ends, completed or not; it closes the count of a
        // body that never reached its last bytes, overlong bodies included.
        auto release = [this, counted](bool) {
            if (*counted) --bodies;
        };
        if (noLength) {
            // No length: the body goes out in chunks.
            res.set_chunked_content_provider(
                "application/octet-stream",
                [provide, length, sent, overlong](std::size_t offset, httplib::DataSink& sink) {
                    // Ends the chunked body once `length` bytes went out, without calling the
                    // provider again.
                    if (*sent >= length && !overlong) {
                        sink.done();
                        return true;
                    }
                    return provide(offset, sink);
                },
                release);
        } else {
            // A sized body: httplib sends Content-Length `length` and stops calling at that
            // offset.
            res.set_content_provider(
                static_cast<std::size_t>(length), "application/octet-stream",
                [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    return provide(offset, sink);
                },
                release);
        }
    }

    // Both servers get the storage, asset, redirect and echo routes; the rest is API-only. `port`
    // is captured by reference, so PreRoute logs the port that Listen bound.
    void Routes(httplib::Server& server, int& port, bool isApi) {
        server.set_pre_routing_handler(
            [this, &port](const httplib::Request& req, httplib::Response& res) {
                return PreRoute(req, res, port);
            });
        // Many requests may share one connection before the server closes it.
        server.set_keep_alive_max_count(1000);
        // Headers and body go out in separate writes: without this each small answer waits for
        // the client's delayed acknowledgement.
        server.set_tcp_nodelay(true);
        // Thirty seconds for each read and write on a connection.
        server.set_read_timeout(30, 0);
        server.set_write_timeout(30, 0);
        // Each connection holds one worker of this pool for as long as it is served.
        server.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
        // Any exception a handler throws, such as stoi overflowing or a control value of the wrong
        // JSON type, becomes a 500 carrying its message.
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "error";
                try {
                    if (ep) std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                res.status = 500;
                res.set_content(Json{{"message", what}}.dump(), "application/json");
            });
        server.Get(R"(/storage/(\d+)/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       // The name in the path must match the id's asset too:
                       // "/storage/3/other.zip" is 404 when asset 3 has another name.
                       const auto asset = FindById(std::stoi(req.matches[1]));
                       if (!asset || asset->name != req.matches[2]) {
                           res.status = 404;
                           res.set_content(R"({"message":"Not Found"})", "application/json");
                           return;
                       }
                       ServeBytes(req, res, *asset);
                   });
        server.Get(R"(/repos/([^/]+/[^/]+)/releases/assets/(\d+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       const auto asset = FindById(std::stoi(req.matches[2]));
                       // Unknown repository or id is 404 before Hidden and Count, so it costs no
                       // quota.
                       if (req.matches[1] != options.repository || !asset) {
                           res.status = 404;
                           res.set_content(R"({"message":"Not Found"})", "application/json");
                           return;
                       }
                       if (Hidden(req, res)) return;
                       if (!Count(req, res)) return;
                       if (req.get_header_value("Accept") == "application/octet-stream") {
                           res.set_redirect(StorageUrl(*asset), 302);
                           return;
                       }
                       res.set_content(AssetJson(*asset).dump(), "application/json");
                   });
        // A chain of redirects, for clients' redirect limits: /__redirect/N answers 302 to N-1, 0
        // is 200.
        server.Get(R"(/__redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Example: /__redirect/3 redirects to 2, then 1, then 0, which answers "done": three
            // redirects in all.
            const int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("done", "text/plain");
                return;
            }
            res.set_redirect("/__redirect/" + std::to_string(n - 1), 302);
        });
        // Requests with a body, kept whole in the log: what a client sent, byte for byte.
        const auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                // The slot PreRoute left on this thread. A cleared log, a changed epoch, keeps the
                // body out of any newer record.
                const RequestSlot slot = servingRequest;
                if (slot.epoch == requestsEpoch && slot.at < requests.size())
                    requests[slot.at].body = req.body;
            }
            static constexpr std::string_view kMoved = "/__echo/moved/";
            if (req.path.starts_with(kMoved)) {
                // "/__echo/moved/307" answers 307 with Location /__echo/target; a segment that is
                // not a number makes stoi throw, which becomes a 500.
                res.status = std::stoi(req.path.substr(kMoved.size()));
                res.set_header("Location", "/__echo/target");
                return;
            }
            // DELETE answers 204 with no body; the other methods answer 201 with {"ok":true}.
            res.status = req.method == "DELETE" ? 204 : 201;
            if (req.method != "DELETE") res.set_content(R"({"ok":true})", "application/json");
        };
        server.Post(R"(/__echo/.*)", echo);
        server.Put(R"(/__echo/.*)", echo);
        server.Patch(R"(/__echo/.*)", echo);
        server.Delete(R"(/__echo/.*)", echo);
        // The storage server stops here.
        if (!isApi) return;
        // The web address: a redirect to storage that the rate limit does not count.
        server.Get(R"(/([^/]+/[^/]+)/releases/download/([^/]+)/(.+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       std::optional<AssetFile> asset;
                       // Repository and tag must match, and the release must exist. This route
                       // does not call Count.
                       if (req.matches[1] == options.repository && req.matches[2] == options.tag) {
                           std::lock_guard lock(mutex);
                           for (const auto& a : assets)
                               if (releaseExists && a.name == req.matches[3]) asset = a;
                       }
                       if (!asset) {
                           res.status = 404;
                           res.set_content("Not Found", "text/plain");
                           return;
                       }
                       if (Hidden(req, res)) return;
                       res.set_redirect(StorageUrl(*asset), 302);
                   });
        // Shows the bucket without spending from it; LimitOf may still refill it when its reset
        // has passed.
        server.Get("/rate_limit", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string key = ClientKey(req);
            std::lock_guard lock(mutex);
            const Limit& limit = LimitOf(key);
            LimitHeaders(res, limit, key);
            const std::int64_t full = key.empty() ? options.anonymousLimit : options.tokenLimit;
            const Json rate{{"limit", full},
                            {"remaining", std::max<std::int64_t>(limit.remaining, 0)},
                            {"reset", EpochSeconds(limit.reset)},
                            {"used", full - std::max<std::int64_t>(limit.remaining, 0)},
                            {"resource", "core"}};
            res.set_content(Json{{"resources", {{"core", rate}}}, {"rate", rate}}.dump(),
                            "application/json");
        });
        server.Get(R"(/repos/([^/]+/[^/]+)/releases/tags/([^/]+))",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       // Repository, tag and existence are checked before Hidden and Count, so a
                       // 404 costs no quota.
                       if (req.matches[1] != options.repository || req.matches[2] != options.tag ||
                           !releaseExists) {
                           res.status = 404;
                           res.set_content(R"({"message":"Not Found"})", "application/json");
                           return;
                       }
                       if (Hidden(req, res)) return;
                       if (!Count(req, res)) return;
                       std::string body;
                       {
                           std::lock_guard lock(mutex);
                           // Built at most once per asset-list change; Scan, upload and delete
                           // clear it.
                           if (releaseDocument.empty()) releaseDocument = ReleaseDocument();
                           body = releaseDocument;
                       }
                       res.set_content(body, "application/json");
                   });
        UploadRoutes(server);
        // What was asked so far, for scripted checks from outside the process (such as whether a
        // token reached the storage port).
        server.Get("/__requests", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            {
                std::lock_guard lock(mutex);
                for (const auto& r : requests)
                    list.push_back({{"method", r.method},
                                    {"path", r.path},
                                    {"authorization", r.authorization},
                                    {"range", r.range},
                                    {"accept", r.accept},
                                    {"userAgent", r.userAgent},
                                    {"port", r.port},
                                    {"sent", r.sent},
                                    {"contentType", r.contentType},
                                    {"contentLength", r.contentLength},
                                    {"body", Hex(r.body)}});
            }
            res.set_content(list.dump(), "application/json");
        });
        // Asset bodies being sent now and the most at once (a client's concurrency, seen from
        // outside the process).
        server.Get("/__state", [this](const httplib::Request&, httplib::Response& res) {
            Json assetUrls = Json::object();
            {
                std::lock_guard lock(mutex);
                for (const auto& a : assets) assetUrls[a.name] = AssetApiUrl(a);
            }
            // Read through `owner`, the same counters the public accessors return.
            res.set_content(Json{{"concurrentBodies", owner->ConcurrentBodies()},
                                 {"maxConcurrentBodies", owner->MaxConcurrentBodies()},
                                 {"storagePort", storagePort},
                                 {"assetUrls", assetUrls}}
                                .dump(),
                            "application/json");
        });
        server.Post("/__control", [this](const httplib::Request& req, httplib::Response& res) {
            // A web page the tester visits may POST here too: a cross-site form or fetch cannot
            // send application/json without a preflight, and a rebinding name fails the Host test.
            const std::string host = req.get_header_value("Host");
            // The port this request arrived on, so the test works on either server.
            const std::string ownPort = ":" + std::to_string(req.local_port);
            if (host != "127.0.0.1" + ownPort && host != "localhost" + ownPort) {
                res.status = 403;
                return;
            }
            const std::string type = req.get_header_value("Content-Type");
            // Parameters are allowed, as in "application/json; charset=utf-8".
            if (type != "application/json" && type.rfind("application/json;", 0) != 0) {
                res.status = 415;
                return;
            }
            Json control;
            try {
                control = Json::parse(req.body);
            } catch (const Json::parse_error&) {
                res.status = 400;
                return;
            }
            // Keys of a wrong JSON type throw here, after the keys before them were applied; the
            // exception handler answers 500.
            Control(control);
            res.status = 204;
        });
    }

    // Set by the ReleaseServer constructor; Control and /__state reach the public setters through
    // it.
    ReleaseServer* owner = nullptr;

    // Keys are applied in this fixed order, whatever their order in the JSON; missing fields take
    // the defaults passed to value().
    void Control(const Json& c) {
        auto& o = *owner;
        if (c.contains("failNext")) {
            const auto& f = c["failNext"];
            o.FailNext(f.value("count", 1), f.value("status", 500), f.value("path", std::string()));
            if (f.contains("retryAfter"))
                o.SetFailureRetryAfter(f["retryAfter"].get<std::string>());
        }
        // Applied after failNext, so this wins when both give a Retry-After.
        if (c.contains("failureRetryAfter"))
            o.SetFailureRetryAfter(c["failureRetryAfter"].get<std::string>());
        if (c.contains("remainingOverride")) {
            const auto& f = c["remainingOverride"];
            o.SetRemainingOverride(f.is_null() ? std::nullopt
                                               : std::optional<std::string>(f.get<std::string>()));
        }
        if (c.contains("exhaustedStatus")) o.SetExhaustedStatus(c["exhaustedStatus"].get<int>());
        if (c.contains("dropAfter"))
            o.DropAfter(c["dropAfter"].value("bytes", 0ull), c["dropAfter"].value("count", 1));
        if (c.contains("stallAfter")) {
            const auto& f = c["stallAfter"];
            o.StallAfter(f.value("bytes", 0ull), std::chrono::milliseconds(f.value("ms", 1000)),
                         f.value("count", 1));
        }
        if (c.contains("ignoreRanges")) o.SetIgnoreRanges(c["ignoreRanges"].get<bool>());
        if (c.contains("omitAcceptRanges"))
            o.SetOmitAcceptRanges(c["omitAcceptRanges"].get<bool>());
        if (c.contains("omitLength")) o.SetOmitLength(c["omitLength"].get<bool>());
        if (c.contains("refuseHead")) o.SetStorageRefusesHead(c["refuseHead"].get<bool>());
        if (c.contains("throttle")) o.SetThrottle(c["throttle"].get<std::uint64_t>());
        // Both buckets go to 0 with the same reset time.
        if (c.contains("exhaust"))
            o.ExhaustRateLimit(std::chrono::seconds(c["exhaust"].value("resetIn", 60)));
        if (c.contains("rateLimit")) {
            const auto& f = c["rateLimit"];
            o.SetRateLimit(f.value("token", false), f.value("remaining", 0),
                           std::chrono::seconds(f.value("resetIn", 60)));
        }
        if (c.contains("resetFormat"))
            o.SetResetFormat(ResetFormatFromText(c["resetFormat"].get<std::string>()));
        if (c.contains("tamper")) {
            const auto& f = c["tamper"];
            // The default count of -1 tampers every body.
            o.TamperAsset(f.value("asset", std::string()), f.value("offset", 0ull),
                          f.value("count", -1));
        }
        if (c.contains("failAsset")) {
            const auto& f = c["failAsset"];
            o.FailAsset(f.value("asset", std::string()), f.value("count", 1),
                        f.value("status", 500));
        }
        if (c.contains("slowNext")) {
            const auto& f = c["slowNext"];
            o.SlowNext(f.value("bytesPerSecond", 0ull), f.value("count", 1));
        }
        if (c.contains("overlongNext")) o.OverlongNext(c["overlongNext"].value("count", 1));
        // Only the key's presence counts: {"resetMaxConcurrentBodies": false} resets too, as do
        // clearRequests and reload.
        if (c.contains("resetMaxConcurrentBodies")) o.ResetMaxConcurrentBodies();
        if (c.contains("holdBodies")) {
            const auto& f = c["holdBodies"];
            o.HoldBodiesUntil(f.value("open", 0), std::chrono::milliseconds(f.value("ms", 0)));
        }
        if (c.contains("clearRequests")) o.ClearRequests();
        if (c.contains("reload")) o.Reload();
        if (c.contains("private")) o.SetPrivateRepository(c["private"].get<bool>());
    }

    // A wanted port above 0 is bound or the call throws; 0 takes any free port. The caller waits
    // until the server runs, so clients can connect as soon as Start returns. The thread uses
    // `server` by reference; the server object must outlive it, which Stop's join provides.
    void Listen(httplib::Server& server, int& port, std::thread& thread, int wanted) {
        port = wanted > 0 ? (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                          : server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("The release server could not bind 127.0.0.1.");
        thread = std::thread([&server] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

// Gives Impl its back pointer, which the /__control and /__state routes use.
ReleaseServer::ReleaseServer(ReleaseServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->owner = this;
}

// Stops and joins the listening threads before Impl and its servers are destroyed.
ReleaseServer::~ReleaseServer() {
    Stop();
}

// Scans first, so a bad root throws before any port is bound. A certificate and a key must come
// together. Storage gets a TLS server, a separate plain server, or shares the API's port.
void ReleaseServer::Start() {
    impl_->Scan();
    const auto& o = impl_->options;
    if (o.certificate.empty() != o.privateKey.empty())
        throw std::invalid_argument("HTTPS needs both a certificate and its private key.");
    impl_->Routes(impl_->api, impl_->apiPort, true);
    impl_->Listen(impl_->api, impl_->apiPort, impl_->apiThread, impl_->options.port);
    if (!o.certificate.empty()) {
        auto tls =
            std::make_unique<httplib::SSLServer>(o.certificate.c_str(), o.privateKey.c_str());
        if (!tls->is_valid())
            throw std::runtime_error("The release server could not load " + o.certificate + ".");
        impl_->storage = std::move(tls);
        impl_->Routes(*impl_->storage, impl_->storagePort, false);
        impl_->Listen(*impl_->storage, impl_->storagePort, impl_->storageThread, 0);
    } else if (impl_->options.separateStorage) {
        impl_->storage = std::make_unique<httplib::Server>();
        impl_->Routes(*impl_->storage, impl_->storagePort, false);
        impl_->Listen(*impl_->storage, impl_->storagePort, impl_->storageThread, 0);
    } else {
        // Shared: the API server's storage routes answer StorageUrl addresses.
        impl_->storagePort = impl_->apiPort;
    }
}

// Wakes every paced, stalled and held body so its worker returns, then ends the listen loops
// without waiting for them.
void ReleaseServer::StopAccepting() {
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->stopping = true;
    }
    impl_->stopCv.notify_all();
    impl_->holdCv.notify_all();
    // Only servers whose listening thread was started are told to stop.
    if (impl_->apiThread.joinable()) impl_->api.stop();
    if (impl_->storageThread.joinable()) impl_->storage->stop();
}

// Joins after StopAccepting. A second call finds no joinable thread and only repeats the flag and
// the wake-ups.
void ReleaseServer::Stop() {
    StopAccepting();
    if (impl_->apiThread.joinable()) impl_->apiThread.join();
    if (impl_->storageThread.joinable()) impl_->storageThread.join();
}

// 0 before Start.
int ReleaseServer::Port() const {
    return impl_->apiPort;
}
int ReleaseServer::StoragePort() const {
    return impl_->storagePort;
}
std::string ReleaseServer::BaseUrl() const {
    return impl_->Origin(impl_->apiPort);
}

// "" when no asset has this name; the name is compared as stored, after any upload renaming.
std::string ReleaseServer::AssetUrl(const std::string& name) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& a : impl_->assets)
        if (a.name == name) return impl_->AssetApiUrl(a);
    return {};
}

// Replaces the asset list from the root directory; ids follow name order again.
void ReleaseServer::Reload() {
    impl_->Scan();
}

// --- The publishing side: create the release, upload, list and delete assets ---------------

std::string ReleaseServer::ServiceAssetName(const std::string& name) {
    std::string out;
    for (const char c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        out += kept ? c : '.';
    }
    const auto first = out.find_first_not_of('.');
    if (first == std::string::npos) return "default";
    return out.substr(first, out.find_last_not_of('.') - first + 1);
}

namespace {

// An error answer: the status, plus a JSON body with the message and a documentation address.
void Answer(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(
        Json{{"message", message}, {"documentation_url", "https://docs.github.com/rest"}}.dump(),
        "application/json");
}

}  // namespace

// Registered only on the API server.
void ReleaseServer::Impl::UploadRoutes(httplib::Server& server) {
    // Create the release: once per tag.
    server.Post(R"(/repos/([^/]+/[^/]+)/releases)", [this](const httplib::Request& req,
                                                           httplib::Response& res) {
        // The body has been read by now, so the injected failure can answer without leaving it on
        // the connection.
        if (InjectedFailure(req, res)) return;
        if (req.matches[1] != options.repository) return Answer(res, 404, "Not Found");
        if (!req.has_header("Authorization")) return Answer(res, 401, "Requires authentication");
        if (!Count(req, res)) return;
        Json body;
        try {
            body = Json::parse(req.body);
        } catch (const std::exception&) {
            return Answer(res, 400, "Problems parsing JSON");
        }
        // A missing tag_name reads as "" and fails, like any tag other than the configured one.
        if (body.value("tag_name", std::string()) != options.tag)
            return Answer(res, 422, "Validation Failed");
        {
            std::lock_guard lock(mutex);
            // Test and set under one lock: of two concurrent creations one gets 201 and the other
            // 422.
            if (releaseExists)
                return Answer(res, 422, "Validation Failed: tag_name already_exists");
            releaseExists = true;
        }
        const std::string base = Origin(apiPort) + "/repos/" + options.repository;
        res.status = 201;
        res.set_content(
            Json{{"url", base + "/releases/1"},
                 {"id", 1},
                 {"tag_name", options.tag},
                 {"name", body.value("name", options.tag)},
                 {"draft", false},
                 {"prerelease", false},
                 {"immutable", options.immutable},
                 {"upload_url", Origin(apiPort) + "/uploads/repos/" + options.repository +
                                    "/releases/1/assets{?name,label}"},
                 {"assets", Json::array()}}
                .dump(),
            "application/json");
    });
    // List the assets, a page at a time, with the service's Link header.
    server.Get(R"(/repos/([^/]+/[^/]+)/releases/1/assets)", [this](const httplib::Request& req,
                                                                   httplib::Response& res) {
        if (req.matches[1] != options.repository || !releaseExists)
            return Answer(res, 404, "Not Found");
        if (!Count(req, res)) return;
        // A missing or non-numeric parameter takes the fallback.
        const auto number = [&](const char* key, int fallback) {
            try {
                return req.has_param(key) ? std::stoi(req.get_param_value(key)) : fallback;
            } catch (const std::exception&) {
                return fallback;
            }
        };
        // Example: 250 assets, per_page 100, page 2 list items 100 to 199 with a Link to page 3,
        // since 2 × 100 < 250; page 3 lists 50 and has no Link.
        const int perPage = std::clamp(number("per_page", 30), 1, 100);
        const int page = std::max(number("page", 1), 1);
        Json list = Json::array();
        std::size_t total = 0;
        {
            std::lock_guard lock(mutex);
            total = assets.size();
            const std::size_t first =
                static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(perPage);
            for (std::size_t i = first; i < total && i < first + static_cast<std::size_t>(perPage);
                 ++i)
                list.push_back(AssetJson(assets[i]));
        }
        if (static_cast<std::size_t>(page) * static_cast<std::size_t>(perPage) < total) {
            res.set_header("Link", "<" + Origin(apiPort) + "/repos/" + options.repository +
                                       "/releases/1/assets?per_page=" + std::to_string(perPage) +
                                       "&page=" + std::to_string(page + 1) + ">; rel=\"next\"");
        }
        res.set_content(list.dump(), "application/json");
    });
    // Upload: the body is the asset; the name comes from the query and is renamed as the
    // service does.
    server.Post(R"(/uploads/repos/([^/]+/[^/]+)/releases/1/assets)", [this](
                                                                         const httplib::Request&
                                                                             req,
                                                                         httplib::Response& res) {
        // Checks run in order: injected failure, repository and release, token, quota, name,
        // Content-Type, immutability, duplicate name.
        if (InjectedFailure(req, res)) return;
        if (req.matches[1] != options.repository || !releaseExists)
            return Answer(res, 404, "Not Found");
        if (!req.has_header("Authorization")) return Answer(res, 401, "Requires authentication");
        if (!Count(req, res)) return;
        if (!req.has_param("name")) return Answer(res, 422, "Validation Failed: name is missing");
        if (req.get_header_value("Content-Type").empty())
            return Answer(res, 422, "Validation Failed: Content-Type");
        if (options.immutable)
            return Answer(res, 422, "Cannot upload assets to an immutable release.");
        AssetFile file;
        // The stored name is the renamed one, which the duplicate check and later addresses use.
        file.name = ServiceAssetName(req.get_param_value("name"));
        {
            std::lock_guard lock(mutex);
            // Compared after renaming: uploading "a b.zip" after "a.b.zip" is a duplicate.
            for (const auto& a : assets)
                if (a.name == file.name) {
                    res.status = 422;
                    res.set_content(
                        R"({"message":"Validation Failed","errors":[{"resource":"ReleaseAsset","code":"already_exists","field":"name"}]})",
                        "application/json");
                    return;
                }
        }
        // Written into the root, so a later Scan or Reload finds it as a scanned asset.
        file.path = platform::PathToUtf8(platform::PathFromUtf8(options.root) /
                                         platform::PathFromUtf8(file.name));
        {
            platform::File out(file.path, platform::OpenMode::CreateTruncate);
            out.WriteAt(0, std::as_bytes(std::span(req.body)));
            out.Close();
        }
        file.size = req.body.size();
        file.createdAt =
            options.createdAt ? *options.createdAt : platform::Stat(file.path).times.lastWrite;
        // The digest of the uploaded body, so uploads always carry one.
        file.digest = "sha256:" + download::Sha256::Hex(std::as_bytes(std::span(req.body)));
        Json answer;
        {
            std::lock_guard lock(mutex);
            // Ids only grow between scans, so a deleted asset's id is not given out again.
            file.id = nextId++;
            assets.push_back(file);
            releaseDocument.clear();
            answer = AssetJson(file);
        }
        res.status = 201;
        res.set_content(answer.dump(), "application/json");
    });
    server.Delete(R"(/repos/([^/]+/[^/]+)/releases/assets/(\d+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                      // Repository, token, quota and immutability are checked before the id is
                      // looked up.
                      if (req.matches[1] != options.repository)
                          return Answer(res, 404, "Not Found");
                      if (!req.has_header("Authorization"))
                          return Answer(res, 401, "Requires authentication");
                      if (!Count(req, res)) return;
                      if (options.immutable)
                          return Answer(res, 422, "Cannot delete assets of an immutable release.");
                      const int id = std::stoi(req.matches[2]);
                      std::string path;
                      {
                          std::lock_guard lock(mutex);
                          const auto it =
                              std::find_if(assets.begin(), assets.end(),
                                           [id](const AssetFile& a) { return a.id == id; });
                          if (it == assets.end()) return Answer(res, 404, "Not Found");
                          path = it->path;
                          assets.erase(it);
                          releaseDocument.clear();
                      }
                      std::error_code ec;
                      // A failure to remove the file is ignored; the asset is already gone from
                      // the list.
                      std::filesystem::remove(platform::PathFromUtf8(path), ec);
                      res.status = 204;
                  });
}

// A copy, taken under the lock, so the caller reads it while requests go on.
std::vector<ServedRequest> ReleaseServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// The epoch bump makes the slots of requests still running stale, so their bytes and bodies are
// not added to newer records that take the same index.
void ReleaseServer::ClearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
    ++impl_->requestsEpoch;
}

// Atomic, so no lock: Hidden reads it on every call.
void ReleaseServer::SetPrivateRepository(bool on) {
    impl_->privateRepository = on;
}

void ReleaseServer::SetFailureRetryAfter(std::string value) {
    std::lock_guard lock(impl_->mutex);
    impl_->failRetryAfter = std::move(value);
}

void ReleaseServer::SetStorageRefusesHead(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->storageRefusesHead = on;
}

// Replaces any earlier count for this name; the name is compared with the last segment of the
// storage path.
void ReleaseServer::FailAsset(const std::string& name, int count, int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->assetFailures[name] = {count, status};
}

// A negative count tampers every body, 0 none.
void ReleaseServer::TamperAsset(const std::string& name, std::uint64_t offset, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->tampers[name] = {offset, count};
}

// A rate of 0 sends the affected bodies unpaced, even under a throttle.
void ReleaseServer::SlowNext(std::uint64_t bytesPerSecond, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->slow.count = count;
    impl_->slow.bytes = bytesPerSecond;
}

// Each affected body sends filler past its end and has no length.
void ReleaseServer::OverlongNext(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->overlongCount = count;
}

// open 0 turns the hold off. holdReached is cleared, so the new threshold must be reached anew;
// the two locks are taken one after the other, never both at once.
void ReleaseServer::HoldBodiesUntil(int open, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->holdUntil = open;
        impl_->holdTimeout = timeout;
    }
    std::lock_guard lock(impl_->stopMutex);
    impl_->holdReached = false;
}

// Replaces any pending count; Retry-After stays as SetFailureRetryAfter last set it.
void ReleaseServer::FailNext(int count, int status, std::string pathPrefix) {
    std::lock_guard lock(impl_->mutex);
    impl_->failCount = count;
    impl_->failStatus = status;
    impl_->failPrefix = std::move(pathPrefix);
}

// No pause: a drop ends the connection instead of waiting.
void ReleaseServer::DropAfter(std::uint64_t bytes, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->drop = CountedFault{count, bytes, {}};
}

void ReleaseServer::StallAfter(std::uint64_t bytes, std::chrono::milliseconds pause, int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->stall = CountedFault{count, bytes, pause};
}

void ReleaseServer::SetIgnoreRanges(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->ignoreRanges = on;
}

void ReleaseServer::SetOmitAcceptRanges(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->omitAcceptRanges = on;
}

void ReleaseServer::SetOmitLength(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->omitLength = on;
}

void ReleaseServer::SetThrottle(std::uint64_t bytesPerSecond) {
    std::lock_guard lock(impl_->mutex);
    impl_->throttle = bytesPerSecond;
}

// Replaces the bucket; LimitOf refills it to full once the reset passes.
void ReleaseServer::SetRateLimit(bool token, std::int64_t remaining, std::chrono::seconds resetIn) {
    std::lock_guard lock(impl_->mutex);
    // The service resets on the whole second it reports.
    impl_->limits[token ? "token" : ""] =
        Limit{remaining, std::chrono::floor<std::chrono::seconds>(SysClock::now() + resetIn)};
}

// Both the anonymous and the token bucket.
void ReleaseServer::ExhaustRateLimit(std::chrono::seconds resetIn) {
    SetRateLimit(false, 0, resetIn);
    SetRateLimit(true, 0, resetIn);
}

void ReleaseServer::SetResetFormat(ResetFormat format) {
    std::lock_guard lock(impl_->mutex);
    impl_->resetFormat = format;
}

void ReleaseServer::SetRemainingOverride(std::optional<std::string> text) {
    std::lock_guard lock(impl_->mutex);
    impl_->remainingOverride = std::move(text);
}

void ReleaseServer::SetExhaustedStatus(int status) {
    std::lock_guard lock(impl_->mutex);
    impl_->exhaustedStatus = status;
}

int ReleaseServer::ConcurrentBodies() const {
    return impl_->bodies.load();
}
int ReleaseServer::MaxConcurrentBodies() const {
    return impl_->maxBodies.load();
}
// Restarts the maximum from the bodies open now, so ones still open keep counting.
void ReleaseServer::ResetMaxConcurrentBodies() {
    impl_->maxBodies.store(impl_->bodies.load());
}

}  // namespace veltra
