#include "download/download_transport.h"

namespace veltra::download {

HttpClientOptions DownloadClientOptions(std::string bearerToken, std::string tokenOrigin,
                                        std::chrono::milliseconds stallLimit) {
    HttpClientOptions options;
    options.bearerToken = std::move(bearerToken);
    options.tokenOrigin = std::move(tokenOrigin);
    options.defaultAccept = "application/octet-stream";
    options.expect100Continue = false;
    options.timeout = std::chrono::hours(1);
    options.stallLimit = stallLimit;
    return options;
}

HttpResponse DirectTransport::Probe(const std::string& url) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = url;
    return client_.Send(request);
}

}  // namespace veltra::download
