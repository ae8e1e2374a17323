/*
 * Builds the HTTP client settings that every download transport shares from a bearer token, its
 * origin and a stall limit.
 */
#include "download/download_transport.h"

namespace veltra::download {

HttpClientOptions DownloadClientOptions(std::string bearerToken, std::string tokenOrigin,
                                        std::chrono::milliseconds stallLimit) {
    HttpClientOptions options;
    options.bearerToken = std::move(bearerToken);
    options.tokenOrigin = std::move(tokenOrigin);
    options.defaultAccept = "application/octet-stream";
    options.expect100Continue = false;
    // The one-hour cap bounds a whole request, and stallLimit is passed through as given.
    options.timeout = std::chrono::hours(1);
    options.stallLimit = stallLimit;
    return options;
}

}  // namespace veltra::download
