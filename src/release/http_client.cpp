#include "release/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

namespace veltra {
namespace {

using Clock = std::chrono::steady_clock;

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// The address without its query and fragment: presigned storage addresses carry credentials there.
std::string SafeUrl(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

struct Origin {
    std::string scheme, host, port;
    bool valid = false;
};

Origin OriginOf(std::string_view url) {
    Origin origin;
    if (url.empty()) return origin;
    CURLU* h = curl_url();
    if (!h) return origin;
    const std::string text(url);
    if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
            origin.scheme = part;
            curl_free(part);
        }
        if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            origin.host = part;
            curl_free(part);
        }
        if (curl_url_get(h, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin.port = part;
            curl_free(part);
        }
        for (auto& c : origin.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : origin.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        origin.valid = !origin.scheme.empty() && !origin.host.empty();
    }
    curl_url_cleanup(h);
    return origin;
}

// Resolves a Location value against the address that answered it.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::optional<std::string> result;
    if (curl_url_set(h, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* out = nullptr;
        if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK) {
            result = out;
            curl_free(out);
        }
    }
    curl_url_cleanup(h);
    return result;
}

bool IsRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    list.release();
    list.reset(next);
}

// State of one hop (one request/response exchange) of a transfer.
struct Hop {
    const HttpClient::HeadersCallback* onHeaders = nullptr;
    const HttpClient::BodyCallback* onBody = nullptr;
    std::string* body = nullptr;  // whole-body mode
    std::string url;
    bool mayFollow = false;
    // A request with a body: other redirects would turn it into a GET and drop the body.
    bool onlyKeepingRedirects = false;
    std::optional<Clock::time_point> headerDeadline;
    std::chrono::milliseconds stallLimit{0};
    const std::atomic<bool>* cancel = nullptr;
    const std::function<void(std::uint64_t)>* onSent = nullptr;
    std::uint64_t lastSent = 0;

    HttpResponse head;
    bool headersDone = false;
    std::optional<std::string> redirectTo;
    bool stopped = false;
    bool timedOut = false;
    bool stalled = false;
    bool cancelled = false;
    std::exception_ptr error;
    Clock::time_point lastActivity = Clock::now();

    void FinishHeaders() {
        headersDone = true;
        const bool keepsMethod = head.status == 307 || head.status == 308;
        if (mayFollow && IsRedirectStatus(head.status) && (keepsMethod || !onlyKeepingRedirects)) {
            if (auto location = head.Header("Location")) {
                auto target = ResolveLocation(url, Trim(*location));
                if (target) {
                    const Origin from = OriginOf(url), to = OriginOf(*target);
                    const bool allowed = (to.scheme == "http" || to.scheme == "https") &&
                                         !(from.scheme == "https" && to.scheme == "http");
                    if (allowed) {
                        redirectTo = std::move(target);
                        return;
                    }
                }
            }
        }
        head.finalUrl = url;
        if (onHeaders && *onHeaders) {
            try {
                if (!(*onHeaders)(head)) stopped = true;
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
};

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t n = size * count;
    hop->lastActivity = Clock::now();
    const std::string_view line(data, n);
    // Trailer fields after a chunked body are not the response's headers.
    if (hop->headersDone) return n;
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 1xx interim responses as well).
        hop->head.headers.clear();
        hop->head.status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            const auto* first = line.data() + space + 1;
            std::from_chars(first, line.data() + line.size(), status);
            hop->head.status = status;
        }
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (hop->head.status >= 100 && hop->head.status < 200) return n;
        hop->FinishHeaders();
        return (hop->stopped || hop->error) ? 0 : n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
        hop->head.headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return n;
}

std::size_t OnBodyData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t n = size * count;
    hop->lastActivity = Clock::now();
    if (hop->redirectTo) return n;  // the body of a redirect is dropped
    if (hop->onBody && *hop->onBody) {
        try {
            if (!(*hop->onBody)(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n))) {
                hop->stopped = true;
                return 0;
            }
        } catch (...) {
            hop->error = std::current_exception();
            return 0;
        }
        return n;
    }
    if (hop->body) hop->body->append(data, n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* hop = static_cast<Hop*>(user);
    if (hop->cancel && hop->cancel->load()) {
        hop->cancelled = true;
        return 1;
    }
    const auto now = Clock::now();
    // Bytes going out are activity too: an upload receives nothing until it is done.
    if (sent > 0 && static_cast<std::uint64_t>(sent) > hop->lastSent) {
        hop->lastSent = static_cast<std::uint64_t>(sent);
        hop->lastActivity = now;
        if (hop->onSent && *hop->onSent) {
            try {
                (*hop->onSent)(hop->lastSent);
            } catch (...) {
                hop->error = std::current_exception();
                return 1;
            }
        }
    }
    if (!hop->headersDone && hop->headerDeadline && now > *hop->headerDeadline) {
        hop->timedOut = true;
        return 1;
    }
    if (hop->stallLimit.count() > 0 && now - hop->lastActivity > hop->stallLimit) {
        hop->stalled = true;
        return 1;
    }
    return 0;
}

// Feeds a request body to libcurl: text from memory or a file range read block by block.
class BodySource {
public:
    explicit BodySource(const HttpRequest& request) : request_(request) {
        if (const auto* file = std::get_if<HttpFileBody>(&request.body))
            file_ = platform::File(file->path, platform::OpenMode::Read);
    }

    // libcurl's read callback.
    static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<BodySource*>(user);
        try {
            return self->Next(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
        } catch (...) {
            self->error = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    std::exception_ptr error;

private:
    std::size_t Next(std::span<std::byte> out) {
        const std::uint64_t total = request_.BodyLength();
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - done_));
        if (want == 0) return 0;
        if (const auto* text = std::get_if<std::string>(&request_.body)) {
            std::memcpy(out.data(), text->data() + done_, want);
        } else {
            const auto& file = std::get<HttpFileBody>(request_.body);
            const std::size_t got = file_.ReadAt(file.offset + done_, out.first(want));
            // A short file would send fewer bytes than announced: fail instead.
            if (got != want)
                throw std::runtime_error("'" + file.path + "' is shorter than the " + std::to_string(file.length) +
                                         " bytes being sent from offset " + std::to_string(file.offset) + ".");
        }
        done_ += want;
        return want;
    }

    const HttpRequest& request_;
    platform::File file_;
    std::uint64_t done_ = 0;
};

bool IsSupportedMethod(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" || method == "PATCH" ||
           method == "DELETE";
}

}  // namespace

std::uint64_t HttpRequest::BodyLength() const noexcept {
    if (const auto* text = std::get_if<std::string>(&body)) return text->size();
    if (const auto* file = std::get_if<HttpFileBody>(&body)) return file->length;
    return 0;
}

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::ContentLength() const {
    const auto text = Header("Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

void EnsureSuccess(const HttpResponse& response) {
    if (response.IsSuccess()) return;
    throw HttpError(HttpError::Kind::Status,
                    "Response status code does not indicate success: " + std::to_string(response.status) + " (" +
                        SafeUrl(response.finalUrl) + ").",
                    response.status);
}

bool SameOrigin(std::string_view a, std::string_view b) {
    const Origin x = OriginOf(a), y = OriginOf(b);
    return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

struct HttpClient::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* Acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                curl_easy_reset(h);  // keeps the handle's open connections
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (!h) throw HttpError(HttpError::Kind::Network, "Could not create an HTTP transfer.");
        return h;
    }
    void Release(CURL* h) {
        std::lock_guard lock(mutex);
        idle.push_back(h);
    }
    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
    GlobalInit();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::SendChecked(const HttpRequest& request) {
    HttpResponse response = Send(request);
    EnsureSuccess(response);
    return response;
}

HttpResponse HttpClient::Send(const HttpRequest& request) {
    std::string body;
    StreamResult result = Run(request, nullptr, nullptr, &body, /*wholeBody=*/true);
    result.head.body = std::move(body);
    return std::move(result.head);
}

HttpClient::StreamResult HttpClient::Stream(const HttpRequest& request, const HeadersCallback& onHeaders,
                                            const BodyCallback& onBody) {
    return Run(request, &onHeaders, &onBody, nullptr, /*wholeBody=*/false);
}

HttpClient::StreamResult HttpClient::Run(const HttpRequest& request, const HeadersCallback* onHeaders,
                                         const BodyCallback* onBody, std::string* body, bool wholeBody) {
    const bool head = request.method == "HEAD";
    if (!IsSupportedMethod(request.method)) throw std::invalid_argument("Unsupported HTTP method: " + request.method);
    if (request.HasBody() && (head || request.method == "GET"))
        throw std::invalid_argument(request.method + " requests carry no body.");
    const auto start = Clock::now();
    const std::optional<Clock::time_point> deadline =
        options_.timeout.count() > 0 ? std::optional<Clock::time_point>(start + options_.timeout) : std::nullopt;

    std::string url = request.url;
    const auto cancelledError = [&] {
        return HttpError(HttpError::Kind::Aborted, "The request to " + SafeUrl(url) + " was cancelled.");
    };
    for (int redirects = 0;; ++redirects) {
        if (cancelled_) throw cancelledError();
        CURL* h = pool_->Acquire();
        struct Releaser {
            Pool* pool;
            CURL* h;
            ~Releaser() { pool->Release(h); }
        } releaser{pool_.get(), h};

        Hop hop;
        hop.onHeaders = onHeaders;
        hop.onBody = onBody;
        hop.body = body;
        if (body) body->clear();
        hop.url = url;
        hop.mayFollow = redirects < options_.maxRedirects;
        hop.stallLimit = options_.stallLimit;
        hop.cancel = &cancelled_;
        hop.onSent = &request.onSent;
        hop.onlyKeepingRedirects = request.HasBody();
        if (!wholeBody) hop.headerDeadline = deadline;
        // Opened per hop: a followed 307 or 308 sends the body again from its start.
        std::optional<BodySource> source;
        if (request.HasBody()) source.emplace(request);

        Slist headers;
        bool hasAccept = false;
        for (const auto& [name, value] : request.headers) {
            // Authorization is ours to decide (below), never the caller's.
            if (EqualsIgnoreCase(name, "Authorization")) continue;
            if (EqualsIgnoreCase(name, "Accept")) hasAccept = true;
            if (request.HasBody() && EqualsIgnoreCase(name, "Content-Type")) continue;
            Append(headers, name + ": " + value);
        }
        if (request.HasBody())
            Append(headers, "Content-Type: " +
                                (request.contentType.empty() ? std::string("application/octet-stream") : request.contentType));
        if (!hasAccept) {
            Append(headers, options_.defaultAccept.empty() ? std::string("Accept:")
                                                           : "Accept: " + options_.defaultAccept);
        }
        if (!options_.expect100Continue) Append(headers, "Expect:");
        if (request.rangeStart) Append(headers, "Range: bytes=" + std::to_string(*request.rangeStart) + "-");
        // The token never follows a redirect and never leaves the API origin.
        if (redirects == 0 && !options_.bearerToken.empty() && SameOrigin(url, options_.tokenOrigin)) {
            Append(headers, "Authorization: Bearer " + options_.bearerToken);
        }

        char errorText[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBodyData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        if (source) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.BodyLength()));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &BodySource::Read);
            curl_easy_setopt(h, CURLOPT_READDATA, &*source);
        }
        if (request.method != "GET" && request.method != "HEAD" && !(source && request.method == "POST"))
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (wholeBody && deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                throw HttpError(HttpError::Kind::Timeout,
                                "The request to " + SafeUrl(url) + " timed out after " +
                                    std::to_string(options_.timeout.count()) + " ms.");
            }
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }

        const CURLcode code = curl_easy_perform(h);
        if (hop.error) std::rethrow_exception(hop.error);
        if (source && source->error) std::rethrow_exception(source->error);
        if (hop.cancelled) throw cancelledError();
        if (hop.stopped) return StreamResult{std::move(hop.head), true};
        if (hop.timedOut || code == CURLE_OPERATION_TIMEDOUT) {
            throw HttpError(HttpError::Kind::Timeout, "The request to " + SafeUrl(url) + " timed out after " +
                                                          std::to_string(options_.timeout.count()) + " ms.");
        }
        if (hop.stalled) {
            throw HttpError(HttpError::Kind::Stalled, "The transfer from " + SafeUrl(url) + " received nothing for " +
                                                          std::to_string(options_.stallLimit.count()) + " ms.");
        }
        if (code != CURLE_OK) {
            throw HttpError(HttpError::Kind::Network, std::string("HTTP request to ") + SafeUrl(url) + " failed: " +
                                                          (errorText[0] ? errorText : curl_easy_strerror(code)));
        }
        if (hop.redirectTo) {
            url = std::move(*hop.redirectTo);
            continue;
        }
        if (!hop.headersDone) {
            throw HttpError(HttpError::Kind::Network, "HTTP request to " + SafeUrl(url) + " got no response.");
        }
        return StreamResult{std::move(hop.head), false};
    }
}

}  // namespace veltra
