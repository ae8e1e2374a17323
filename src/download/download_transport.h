#pragma once
// How the engine reaches asset bytes: the asset request (which the release client sends through
// its rate-limit guard). A resume is a ranged GET; nothing is probed with HEAD (presigned storage
// addresses are signed for one method).

#include <chrono>
#include <memory>
#include <string>

#include "release/http_client.h"
#include "release/records.h"

namespace veltra::download {

class DownloadTransport {
public:
    virtual ~DownloadTransport() = default;
    // Sends a prepared GET of `asset` (addressed to its API `url`, ranged as the engine wants)
    // and streams its response (headers first, then the body). A transport may fetch the same
    // bytes from another of the asset's addresses.
    virtual HttpClient::StreamResult SendAsset(const GithubAsset& asset, const HttpRequest& request,
                                               const HttpClient::HeadersCallback& onHeaders,
                                               const HttpClient::BodyCallback& onBody) = 0;
};

// Download client settings shared by every transport: "Accept: application/octet-stream", no
// "100-continue", the one-hour cap and the stall limit.
HttpClientOptions DownloadClientOptions(std::string bearerToken, std::string tokenOrigin,
                                        std::chrono::milliseconds stallLimit);

// One download client, no rate-limit guard: for tools and tests that talk to a plain server.
class DirectTransport : public DownloadTransport {
public:
    explicit DirectTransport(HttpClientOptions options) : client_(std::move(options)) {}
    HttpClient::StreamResult SendAsset(const GithubAsset&, const HttpRequest& request,
                                       const HttpClient::HeadersCallback& onHeaders,
                                       const HttpClient::BodyCallback& onBody) override {
        return client_.Stream(request, onHeaders, onBody);
    }

private:
    HttpClient client_;
};

}  // namespace veltra::download
