// The HTTP backend on WinHTTP (Windows): the system's proxy settings and certificate store.
// WinHTTP's own redirect handling is off: it would carry the Authorization header to another
// host, and some versions resolve a relative Location wrongly. The shared loop follows them.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/win_util.h"
#include "release/http_rules.h"

namespace veltra::http {
namespace {

using platform::win::Narrow;
using platform::win::Wide;

// WinHTTP's own codes have their texts in winhttp.dll.
constexpr const wchar_t* kWinHttp = L"winhttp.dll";

struct HandleCloser {
    void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Ends a request from outside: WinHTTP abandons a blocking call on a request whose handle is
// closed. Checks the hop's limits every tenth of a second until the transfer ends.
class Watchdog {
public:
    Watchdog(HINTERNET request, Hop& hop, std::optional<Clock::time_point> deadline)
        : request_(request), hop_(hop), deadline_(deadline), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            if (!closed_) WinHttpCloseHandle(request_);
            closed_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    bool DeadlinePassed() const noexcept { return deadlinePassed_; }

private:
    void Watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            if (done_ || closed_) return;
            const bool late = deadline_ && Clock::now() > *deadline_;
            if (late || !hop_.Tick()) {
                deadlinePassed_ = late;
                WinHttpCloseHandle(request_);
                closed_ = true;
                return;
            }
        }
    }

    HINTERNET request_;
    Hop& hop_;
    std::optional<Clock::time_point> deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool closed_ = false;
    std::atomic<bool> deadlinePassed_{false};
    std::thread thread_;
};

// A receive that ran out of time: WinHTTP's code, or the socket's (Wine's WinHTTP passes it on).
bool IsTimeout(DWORD code) {
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT;
}

// Raw response headers ("HTTP/1.1 200 OK\r\nName: value\r\n...") into the hop.
void ReadHeaders(HINTERNET request, Hop& hop) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    hop.BeginResponse(static_cast<long>(status));
    size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = Narrow(raw);
    std::size_t pos = text.find("\r\n");  // past the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = text.find("\r\n", start);
        const std::string_view line(text.data() + start,
                                    (end == std::string::npos ? text.size() : end) - start);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t')
            hop.AddHeader(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        pos = end;
    }
}

class WinHttpTransport final : public Transport {
public:
    explicit WinHttpTransport(const HttpClientOptions& options)
        : receiveBlock_(options.receiveBlock) {
        const std::wstring agent = Wide(options.userAgent);
        // The system's proxy configuration, automatic where the system has one.
        session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session_)
            session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session_)
            throw HttpError(
                HttpError::Kind::Network,
                "Could not start WinHTTP: " + platform::win::ErrorText(GetLastError(), kWinHttp));
    }

    TransferResult Perform(const HopRequest& request, Hop& hop) override {
        TransferResult result;
        const auto fail = [&](DWORD code) {
            result.failed = true;
            result.timedOut = IsTimeout(code);
            result.errorText = platform::win::ErrorText(code, kWinHttp);
            return result;
        };
        const Url url = ParseUrl(request.url);
        if (!url.valid || (url.scheme != "http" && url.scheme != "https")) {
            result.failed = true;
            result.errorText = "unsupported address";
            return result;
        }
        std::string host = url.host;
        if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
        const Handle connection(WinHttpConnect(session_.get(), Wide(host).c_str(),
                                               static_cast<INTERNET_PORT>(std::stoi(url.port)), 0));
        if (!connection) return fail(GetLastError());
        // Closed by the watchdog (below), which may end it early from its own thread.
        const HINTERNET req = WinHttpOpenRequest(connection.get(), Wide(request.method).c_str(),
                                                 Wide(url.target).c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
        if (req == nullptr) return fail(GetLastError());
        const std::optional<Clock::time_point> deadline =
            request.timeLeft ? std::optional<Clock::time_point>(Clock::now() + *request.timeLeft)
                             : std::nullopt;
        Watchdog watchdog(req, hop, deadline);

        DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
        // Limits are the shared loop's (timeout, stall limit, enforced by the watchdog). Wine's
        // WinHTTP does not abandon a blocked receive when the watchdog closes the handle, so the
        // receive timeout is the nearer of the two as well: a stalled or late transfer ends on
        // time there too.
        const bool deadlineFirst = request.timeLeft && (hop.stallLimit.count() <= 0 ||
                                                        *request.timeLeft <= hop.stallLimit);
        const auto receiveLimit = deadlineFirst ? *request.timeLeft : hop.stallLimit;
        const int receiveMs = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(receiveLimit.count(), 0, 0x7FFFFFFF));
        WinHttpSetTimeouts(req, 0, 60'000, 0,
                           receiveLimit.count() > 0 ? std::max(receiveMs, 1) : 0);

        const std::uint64_t bodyLength = request.body ? request.body->Length() : 0;
        std::wstring headers;
        for (const auto& [name, value] : request.headers) {
            if (value.empty()) continue;  // WinHTTP sends no Accept unless asked to
            headers += Wide(name) + L": " + Wide(value) + L"\r\n";
        }
        // The total length travels as a DWORD; a larger body states its length itself.
        const bool large = bodyLength > 0xFFFFFFFFu;
        if (large) headers += L"Content-Length: " + std::to_wstring(bodyLength) + L"\r\n";
        if (!headers.empty() &&
            !WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(-1L),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return fail(GetLastError());

        const auto ended = [&](DWORD code) {
            if (watchdog.DeadlinePassed() ||
                (IsTimeout(code) && deadlineFirst && !hop.ShouldEnd())) {
                result.timedOut = true;
                result.failed = true;
                return result;
            }
            if (hop.ShouldEnd()) return result;  // the hop knows why
            if (IsTimeout(code) && hop.stallLimit.count() > 0) {
                hop.stalled = true;  // the receive timeout is the stall limit
                return result;
            }
            return fail(code);
        };
        const DWORD announced =
            large ? WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH : static_cast<DWORD>(bodyLength);
        if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                announced, 0))
            return ended(GetLastError());
        if (request.body) {
            std::vector<std::byte> block(256 * 1024);
            std::uint64_t sent = 0;
            for (;;) {
                std::size_t n = 0;
                try {
                    n = request.body->Next(block);
                } catch (...) {
                    hop.error = std::current_exception();
                    return result;
                }
                if (n == 0) break;
                DWORD written = 0;
                if (!WinHttpWriteData(req, block.data(), static_cast<DWORD>(n), &written))
                    return ended(GetLastError());
                sent += n;
                if (!hop.Sent(sent)) return result;
            }
        }
        if (!WinHttpReceiveResponse(req, nullptr)) return ended(GetLastError());
        ReadHeaders(req, hop);
        // 1xx interim responses are consumed by WinHTTP itself.
        if (!hop.EndHeaders() || hop.redirectTo || request.method == "HEAD") return result;

        // A connection closed before the announced length reads as the end of the body (Wine's
        // WinHTTP at least): a short body is a failed transfer, never a complete one.
        const bool bodyless = hop.head.status == 204 || hop.head.status == 304;
        const std::uint64_t announcedLength = bodyless ? 0 : hop.head.ContentLength().value_or(0);
        std::uint64_t received = 0;
        std::vector<std::byte> buffer(receiveBlock_);
        for (;;) {
            // A read asks for what has arrived: a synchronous read of a whole buffer may wait until
            // the buffer is full (Wine's does), and the caller would see no byte of a body that
            // trickles or pauses, nor its progress.
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(req, &available)) return ended(GetLastError());
            DWORD got = 0;
            const DWORD want =
                std::min<DWORD>(std::max<DWORD>(available, 1), static_cast<DWORD>(buffer.size()));
            if (available > 0 && !WinHttpReadData(req, buffer.data(), want, &got))
                return ended(GetLastError());
            if (got == 0) {
                if (received < announcedLength) {
                    result.failed = true;
                    result.errorText = "the connection closed after " + std::to_string(received) +
                                       " of " + std::to_string(announcedLength) + " bytes";
                }
                return result;
            }
            received += got;
            if (!hop.Body(std::span<const std::byte>(buffer.data(), got))) return result;
        }
    }

private:
    std::size_t receiveBlock_;
    Handle session_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const HttpClientOptions& options) {
    return std::make_unique<WinHttpTransport>(options);
}

}  // namespace veltra::http
