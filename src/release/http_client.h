#pragma once
// The launcher's HTTP layer on libcurl: one client per role (API or download, anonymous or with
// the access token), each with its own connections, default headers and time limits.
//
// Safety rules kept here so no caller can get them wrong:
// - the Bearer token is sent only to the configured API origin (scheme, host, port), never to
//   another address and never on a redirect;
// - redirects are followed by the client itself, at most `maxRedirects` in a row, http(s) only,
//   never from https down to http;
// - TLS peers are always verified; proxies come from the usual environment variables;
// - a request with a body follows only redirects that keep the method and body (307, 308).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace veltra {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared ignoring case.
std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name);

struct HttpClientOptions {
    std::string userAgent = "product/1";
    // Sent as "Authorization: Bearer <token>" to `tokenOrigin` only. Empty: no authorization.
    std::string bearerToken;
    // Where the token may go, e.g. "https://api.github.com" (path ignored).
    std::string tokenOrigin;
    // Default "Accept" header; empty sends none.
    std::string defaultAccept;
    // Whole request, body included, for Send; until the response headers for Stream. 0: none.
    std::chrono::milliseconds timeout{15'000};
    // A transfer that receives nothing for this long fails. 0: no limit.
    std::chrono::milliseconds stallLimit{0};
    // Ask for "100-continue" before sending a request body (the library's default behaviour).
    bool expect100Continue = true;
    int maxRedirects = 50;
    // Bytes read from the connection at a time: large for downloads, smaller for the API's
    // documents (each transfer's buffer is fresh memory, whose first use is not free).
    std::size_t receiveBlock = 256 * 1024;
};

// A request body read from a file: `length` bytes from `offset`, streamed, never held whole.
struct HttpFileBody {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct HttpRequest {
    HttpRequest() = default;
    // The common short form: {"GET", url, headers, rangeStart}.
    HttpRequest(std::string method_, std::string url_, HttpHeaders headers_ = {},
                std::optional<std::uint64_t> rangeStart_ = {})
        : method(std::move(method_)),
          url(std::move(url_)),
          headers(std::move(headers_)),
          rangeStart(rangeStart_) {}

    std::string method = "GET";  // "GET", "HEAD", "POST", "PUT", "PATCH" or "DELETE"
    std::string url;
    HttpHeaders headers;                      // added to (and overriding) the client's defaults
    std::optional<std::uint64_t> rangeStart;  // "Range: bytes=N-"
    // The body: none, text (such as JSON), or a file range. Only methods other than GET and
    // HEAD carry one.
    std::variant<std::monostate, std::string, HttpFileBody> body;
    // "Content-Type" of the body; "application/octet-stream" when empty and a body is sent.
    std::string contentType;
    // Called while the body goes out, with the bytes sent so far (from the transfer's thread).
    std::function<void(std::uint64_t sent)> onSent;
    // The caller's stop: once stopped, the request is not sent, or ends within about a second
    // with HttpError(Aborted). A stream whose body is flowing is first given a moment to end
    // itself from its body callback (which then keeps the bytes already on their way).
    std::stop_token stop;

    bool HasBody() const noexcept { return !std::holds_alternative<std::monostate>(body); }
    std::uint64_t BodyLength() const noexcept;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;   // of the final response
    std::string finalUrl;  // after redirects
    std::string body;      // Send only

    bool IsSuccess() const noexcept { return status >= 200 && status <= 299; }
    std::optional<std::string> Header(std::string_view name) const {
        return FindHeader(headers, name);
    }
    // "Content-Length", when present and a number.
    std::optional<std::uint64_t> ContentLength() const;
};

class HttpError : public std::runtime_error {
public:
    enum class Kind { Network, Timeout, Stalled, Status, Aborted };
    HttpError(Kind kind, const std::string& what, long status = 0)
        : std::runtime_error(what), kind_(kind), status_(status) {}
    Kind GetKind() const noexcept { return kind_; }
    long Status() const noexcept { return status_; }

private:
    Kind kind_;
    long status_;
};

// Throws HttpError(Status) unless the response has a 2xx status.
void EnsureSuccess(const HttpResponse& response);

// True when both addresses have the same scheme, host and port (default ports filled in).
bool SameOrigin(std::string_view a, std::string_view b);

class HttpClient {
public:
    // Called once with the final response's status, headers and address. Return false to stop.
    using HeadersCallback = std::function<bool(const HttpResponse& head)>;
    // Called for each block of the body. Return false to stop.
    using BodyCallback = std::function<bool(std::span<const std::byte> block)>;

    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& Options() const noexcept { return options_; }

    // Sends and reads the whole body. Any status is returned; network failures, timeouts and
    // stalls throw HttpError.
    HttpResponse Send(const HttpRequest& request);
    // Send, then EnsureSuccess.
    HttpResponse SendChecked(const HttpRequest& request);

    // Sends and streams: `onHeaders` once the final response's headers are in, then `onBody` per
    // block. Returns the response head (empty body). When a callback stops the transfer, returns
    // normally with `stopped` set; an exception from a callback propagates after the transfer is
    // cleaned up.
    struct StreamResult {
        HttpResponse head;
        bool stopped = false;
    };
    StreamResult Stream(const HttpRequest& request, const HeadersCallback& onHeaders,
                        const BodyCallback& onBody);

private:
    struct Pool;
    StreamResult Run(const HttpRequest& request, const HeadersCallback* onHeaders,
                     const BodyCallback* onBody, std::string* body, bool wholeBody);
    HttpClientOptions options_;
    std::unique_ptr<Pool> pool_;
};

}  // namespace veltra
