// The client's request loop, shared by every backend: redirects, time limits, the stop and
// the errors they end in. The bytes move in src/release/backend/.
#include "release/http_client.h"

#include <stdexcept>

#include "release/http_rules.h"

namespace veltra {

using http::Clock;
using http::SafeUrl;

// Holds the transport built from the client's options. It sits behind a unique_ptr so that the
// header needs no transport type.
struct HttpClient::Pool {
    std::unique_ptr<http::Transport> transport;
};

// options_ is declared before pool_, so MakeTransport sees the options after they are moved in.
HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>(Pool{http::MakeTransport(options_)})) {}

// Defined here, where Pool is complete, as unique_ptr needs for its deleter.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::SendChecked(const HttpRequest& request) {
    HttpResponse response = Send(request);
    EnsureSuccess(response);
    return response;
}

// No status check here: a 404 comes back as an ordinary response.
HttpResponse HttpClient::Send(const HttpRequest& request) {
    std::string body;
    StreamResult result = Run(request, nullptr, nullptr, &body, /*wholeBody=*/true);
    // The transport fills `body`, which is moved into the head; the head carries no body of its
    // own.
    result.head.body = std::move(body);
    return std::move(result.head);
}

HttpClient::StreamResult HttpClient::Stream(const HttpRequest& request,
                                            const HeadersCallback& onHeaders,
                                            const BodyCallback& onBody) {
    return Run(request, &onHeaders, &onBody, nullptr, /*wholeBody=*/false);
}

HttpClient::StreamResult HttpClient::Run(const HttpRequest& request,
                                         const HeadersCallback* onHeaders,
                                         const BodyCallback* onBody, std::string* body,
                                         bool wholeBody) {
    // The method and body are validated before any I/O, so a bad request sends nothing.
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET" && request.method != "POST" && request.method != "PUT" &&
        request.method != "PATCH" && request.method != "DELETE")
        throw std::invalid_argument("Unsupported HTTP method: " + request.method);
    if (request.HasBody() && (head || request.method == "GET"))
        throw std::invalid_argument(request.method + " requests carry no body.");
    const auto start = Clock::now();
    // A zero or negative timeout means no deadline. The deadline counts from the first hop across
    // all hops: with a 15 s timeout and a first hop that takes 10 s, the redirected hop gets 5 s.
    const std::optional<Clock::time_point> deadline =
        options_.timeout.count() > 0 ? std::optional<Clock::time_point>(start + options_.timeout)
                                     : std::nullopt;

    std::string url = request.url;
    // These lambdas read `url` when they are called, so an error names the hop that failed,
    // through SafeUrl.
    const auto stoppedError = [&] {
        return HttpError(HttpError::Kind::Aborted,
                         "The request to " + SafeUrl(url) + " was stopped.");
    };
    const auto timeoutError = [&] {
        return HttpError(HttpError::Kind::Timeout,
                         "The request to " + SafeUrl(url) + " timed out after " +
                             std::to_string(options_.timeout.count()) + " ms.");
    };
    for (int redirects = 0;; ++redirects) {
        // The stop is checked before each hop, so a stopped request sends nothing more.
        if (request.stop.stop_requested()) throw stoppedError();
        http::Hop hop;
        hop.onHeaders = onHeaders;
        hop.onBody = onBody;
        // A HEAD answer has no body to hold: its length is the resource's, and reserving it
        // would set that much memory aside.
        hop.body = head ? nullptr : body;
        // Cleared on each hop so that a redirect's body is never prefixed to the final one.
        if (body) body->clear();
        hop.url = url;
        // With maxRedirects at 50, hops 0 to 49 may follow a redirect; hop 50 may not.
        hop.mayFollow = redirects < options_.maxRedirects;
        hop.stallLimit = options_.stallLimit;
        hop.stop = request.stop;
        hop.onSent = &request.onSent;
        hop.onlyKeepingRedirects = request.HasBody();
        // For Stream, the deadline covers only the wait for headers; the body may keep flowing
        // past it.
        if (!wholeBody) hop.headerDeadline = deadline;

        http::HopRequest hopRequest{request.method, url,
                                    http::RequestHeaders(options_, request, url, redirects == 0),
                                    nullptr, std::nullopt};
        std::optional<http::BodySource> source;
        if (request.HasBody()) {
            source.emplace(request);
            hopRequest.body = &*source;
        }
        // For Send, each hop gets what is left of the overall deadline; if nothing is left,
        // Timeout is thrown before the hop is sent.
        if (wholeBody && deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) throw timeoutError();
            hopRequest.timeLeft = left;
        }

        const http::TransferResult result = pool_->transport->Perform(hopRequest, hop);
        // The checks run in this order: an exception from a callback first, then the caller's
        // stop, then a callback's stop. A callback that returns false is therefore reported as
        // `stopped`, not as an error.
        if (hop.error) std::rethrow_exception(hop.error);
        if (hop.cancelled) throw stoppedError();
        if (hop.stopped) return StreamResult{std::move(hop.head), true};
        if (hop.timedOut || result.timedOut) throw timeoutError();
        if (hop.stalled) {
            throw HttpError(HttpError::Kind::Stalled,
                            "The transfer from " + SafeUrl(url) + " received nothing for " +
                                std::to_string(options_.stallLimit.count()) + " ms.");
        }
        if (result.failed) {
            throw HttpError(HttpError::Kind::Network,
                            "HTTP request to " + SafeUrl(url) + " failed: " + result.errorText);
        }
        // The transport only offers a redirect when mayFollow allowed it; the next hop goes to the
        // new address.
        if (hop.redirectTo) {
            url = std::move(*hop.redirectTo);
            continue;
        }
        // A transfer that neither failed nor redirected but produced no headers counts as a
        // network error.
        if (!hop.headersDone) {
            throw HttpError(HttpError::Kind::Network,
                            "HTTP request to " + SafeUrl(url) + " got no response.");
        }
        return StreamResult{std::move(hop.head), false};
    }
}

}  // namespace veltra
