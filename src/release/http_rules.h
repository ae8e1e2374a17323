#pragma once
// The rules of the HTTP layer that do not depend on the library carrying the bytes (libcurl on
// Linux, WinHTTP on Windows): addresses and origins, redirects, the headers of each request, and
// the state of one request/response exchange ("hop"). Each backend only moves bytes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "release/http_client.h"

namespace veltra::http {

using Clock = std::chrono::steady_clock;

// How long a stopped stream whose body is still flowing may take to end itself.
inline constexpr std::chrono::milliseconds kStopGrace{250};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
// The address without its query and fragment: presigned storage addresses carry credentials there.
std::string SafeUrl(std::string_view url);

// An absolute http(s) address taken apart. `port` is filled in from the scheme when absent;
// `target` is the path and query ("/" when empty), as sent in the request line.
struct Url {
    std::string scheme, host, port, target;
    bool valid = false;
};
Url ParseUrl(std::string_view url);

// Resolves a Location value against the address that answered it (RFC 3986, section 5.2); blanks,
// controls and non-ASCII bytes in the result are percent-encoded.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location);

bool IsRedirectStatus(long status);

// Every header of one hop to `url`, in order. The caller's Authorization is dropped; the token is
// added only on the first hop and only to the token origin. An "Accept" with an empty value
// means "send no Accept header at all".
HttpHeaders RequestHeaders(const HttpClientOptions& options, const HttpRequest& request,
                           const std::string& url, bool firstHop);

// The state of one hop, fed by a backend as bytes arrive.
struct Hop {
    const HttpClient::HeadersCallback* onHeaders = nullptr;
    const HttpClient::BodyCallback* onBody = nullptr;
    std::string* body = nullptr;  // whole-body mode
    // The most a whole body's announced length reserves before its bytes arrive.
    static constexpr std::uint64_t kMaxReservedBody = 64ULL * 1024 * 1024;
    std::string url;
    bool mayFollow = false;
    // A request with a body: other redirects would turn it into a GET and drop the body.
    bool onlyKeepingRedirects = false;
    const std::function<void(std::uint64_t)>* onSent = nullptr;
    std::optional<Clock::time_point> headerDeadline;
    std::chrono::milliseconds stallLimit{0};
    // The request's stop (see HttpRequest::stop).
    std::stop_token stop;

    HttpResponse head;
    std::atomic<bool> headersDone{false};
    std::optional<std::string> redirectTo;
    bool stopped = false;
    std::atomic<bool> timedOut{false}, stalled{false}, cancelled{false};
    std::exception_ptr error;
    std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
    // When Tick first saw the stop (0: not yet).
    std::atomic<Clock::rep> stopSeen{0};
    std::uint64_t lastSent = 0;

    void Touch() noexcept { lastActivity = Clock::now().time_since_epoch().count(); }
    // A response begins (again, after a 1xx interim response).
    void BeginResponse(long status);
    void AddHeader(std::string name, std::string value);
    // The final response's headers are complete: decides on a redirect, or hands the head to the
    // caller. False when the transfer should end (stopped or failed).
    bool EndHeaders();
    // The request body went out up to `sent` bytes: activity, and the caller's progress. False when
    // the transfer should end.
    bool Sent(std::uint64_t sent);
    // A block of the body. False when the transfer should end.
    bool Body(std::span<const std::byte> block);
    // For the backend's periodic check: false when the transfer should be abandoned (stopped,
    // past the deadline for the headers, or stalled); the reason is recorded.
    bool Tick();
    bool ShouldEnd() const noexcept { return stopped || error || timedOut || stalled || cancelled; }
};

// What a backend reports after one hop. `timedOut` is the library's own total time limit.
struct TransferResult {
    bool failed = false;
    bool timedOut = false;
    std::string errorText;
};

// Reads a request body block by block: text from memory or a file range from disk. Made anew
// for each hop, since a followed 307 or 308 sends the body again from its start.
class BodySource {
public:
    explicit BodySource(const HttpRequest& request);
    std::uint64_t Length() const noexcept { return request_.BodyLength(); }
    // The next bytes into `out`: the count, 0 at the end. Throws when a file is shorter than
    // announced.
    std::size_t Next(std::span<std::byte> out);

private:
    const HttpRequest& request_;
    platform::File file_;
    std::uint64_t done_ = 0;
};

// The one request a backend carries out per hop.
struct HopRequest {
    std::string method;
    std::string url;
    HttpHeaders headers;
    BodySource* body = nullptr;  // requests with a body
    // The whole exchange's remaining time (whole-body requests only).
    std::optional<std::chrono::milliseconds> timeLeft;
};

// Carries out hops over one library; made once per client, used from many threads at once.
class Transport {
public:
    virtual ~Transport() = default;
    virtual TransferResult Perform(const HopRequest& request, Hop& hop) = 0;
};
// The platform's backend (libcurl or WinHTTP).
std::unique_ptr<Transport> MakeTransport(const HttpClientOptions& options);

}  // namespace veltra::http
