// The HTTP backend on libcurl (Linux). Redirects are followed by the shared loop, never by curl.
#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "release/http_rules.h"

namespace veltra::http {
namespace {

// curl_global_init must run once before any handle is created. call_once ensures a single call
// however many transports are made.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_slist_append returns the list head, or null and leaves the list unchanged on failure. For a
// non-empty list the head is the same pointer, and reset alone would free it, so the old pointer
// is released first.
void Append(Slist& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw std::bad_alloc();
    list.release();
    list.reset(next);
}

// Called for each header line of every response in turn, including the status line, 1xx interim
// responses and the blank line. Returning a count other than n makes curl abort the transfer.
std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t n = size * count;
    hop->Touch();
    const std::string_view line(data, n);
    // Trailer fields after a chunked body are not the response's headers.
    if (hop->headersDone) return n;
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 1xx interim responses as well).
        long status = 0;
        // For "HTTP/1.1 200 OK" the first space is at 8, and from_chars reads 200 and stops at the
        // next space. With no space or no digits, status stays 0.
        const auto space = line.find(' ');
        if (space != std::string_view::npos)
            std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
        hop->BeginResponse(status);
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        // The blank line after a 1xx response does not end the headers; the next status line
        // begins the real response.
        if (hop->head.status >= 100 && hop->head.status < 200) return n;
        return hop->EndHeaders() ? n : 0;
    }
    const auto colon = line.find(':');
    // Lines starting with a space or tab (folded continuations) and lines with no name before the
    // colon are dropped.
    if (colon != std::string_view::npos && colon > 0 && line[0] != ' ' && line[0] != '\t')
        hop->AddHeader(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    return n;
}

// Returning 0 when Hop::Body refuses the data makes curl stop with a write error.
std::size_t OnBodyData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t n = size * count;
    return hop->Body(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n)) ? n
                                                                                              : 0;
}

// A nonzero return aborts the transfer. Upload progress is reported to Hop::Sent only once bytes
// have gone out.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* hop = static_cast<Hop*>(user);
    if (sent > 0 && !hop->Sent(static_cast<std::uint64_t>(sent))) return 1;
    return hop->Tick() ? 0 : 1;
}

// Feeds a request body to libcurl.
struct BodyReader {
    BodySource* source = nullptr;
    std::exception_ptr error;

    // Exceptions must not unwind through libcurl's C frames. The error is stored here, the
    // transfer is aborted, and Perform passes the stored error on to the hop.
    static std::size_t Read(char* buffer, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<BodyReader*>(user);
        try {
            return self->source->Next(
                std::span(reinterpret_cast<std::byte*>(buffer), size * count));
        } catch (...) {
            self->error = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }
};

class CurlTransport final : public Transport {
public:
    explicit CurlTransport(const HttpClientOptions& options) : options_(options) { GlobalInit(); }
    ~CurlTransport() override {
        for (CURL* h : idle_) curl_easy_cleanup(h);
    }

    // Releaser returns the handle to the pool on every exit, including an exception from Append.
    TransferResult Perform(const HopRequest& request, Hop& hop) override {
        CURL* h = Acquire();
        struct Releaser {
            CurlTransport* self;
            CURL* h;
            ~Releaser() { self->Release(h); }
        } releaser{this, h};

        Slist headers;
        for (const auto& [name, value] : request.headers) {
            // curl sends "Accept: */*" unless told to send none.
            Append(headers, value.empty() ? name + ":" : name + ": " + value);
        }
        // An empty Expect header stops curl from sending "Expect: 100-continue" before a body.
        if (!options_.expect100Continue) Append(headers, "Expect:");

        // curl writes its detailed failure text here; it is read after curl_easy_perform.
        char errorText[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // NOSIGNAL keeps curl from using signals for timeouts, which is needed when several
        // threads run transfers.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receiveBlock));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
        // The same Hop receives the header, body and progress callbacks.
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBodyData);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
        if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        BodyReader reader{request.body, nullptr};
        if (request.body) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // Giving the body's length lets curl send a Content-Length header rather than chunked
            // encoding.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body->Length()));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &BodyReader::Read);
            curl_easy_setopt(h, CURLOPT_READDATA, &reader);
        }
        // The custom verb covers PUT, DELETE and similar methods, and a POST without a body. For
        // example, a PUT with a body sets POST for the upload and sends "PUT" as the method.
        if (request.method != "GET" && request.method != "HEAD" &&
            !(request.body && request.method == "POST"))
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // Without timeLeft, no overall time limit is set.
        if (request.timeLeft)
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLeft->count()));

        const CURLcode code = curl_easy_perform(h);
        // An error the hop already recorded takes precedence over one from the body reader.
        if (reader.error && !hop.error) hop.error = reader.error;
        TransferResult result;
        result.timedOut = code == CURLE_OPERATION_TIMEDOUT;
        result.failed = code != CURLE_OK;
        // The detailed buffer text is preferred; curl_easy_strerror gives only the generic text
        // for the code.
        if (result.failed) result.errorText = errorText[0] ? errorText : curl_easy_strerror(code);
        return result;
    }

private:
    // Idle handles are reused and new ones are created only when none is free. The pool therefore
    // grows to the largest number of transfers running at once, and its handles are freed only by
    // the destructor.
    CURL* Acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                curl_easy_reset(h);  // keeps the handle's open connections
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (!h) throw HttpError(HttpError::Kind::Network, "Could not create an HTTP transfer.");
        return h;
    }
    void Release(CURL* h) {
        std::lock_guard lock(mutex_);
        idle_.push_back(h);
    }

    HttpClientOptions options_;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<Transport> MakeTransport(const HttpClientOptions& options) {
    return std::make_unique<CurlTransport>(options);
}

}  // namespace veltra::http
