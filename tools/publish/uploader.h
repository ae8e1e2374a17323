#pragma once
// Puts a built release folder on the hosting service, in an order that keeps players safe while
// it runs: new and changed assets first (under names no live index uses), then the index (its
// signature before it), then the assets no index names any more. Unchanged assets are never
// touched, so their upload times, and the players' copies, hold.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "release/retry_policy.h"

namespace veltra::publish {

struct UploadOptions {
    std::string folder;      // the release folder written by `build` (index.json, assets/)
    std::string apiBaseUrl;  // e.g. "https://api.github.com"
    std::string repository;  // owner/name
    std::string token;       // needed: uploads are never anonymous
    std::string tag = "OBT";
    // One line per step, for people.
    std::function<void(const std::string&)> onLine;
    // Bytes sent so far of the bytes to send (called often while a body goes out).
    std::function<void(std::uint64_t done, std::uint64_t total)> onProgress;
    std::stop_token stop;
    // Failed requests are tried again by the launcher's one retry policy; the rate limit's reset
    // may be up to an hour away, and an upload waits for it rather than giving up.
    RetryOptions retry = UploadRetryOptions();

    static RetryOptions UploadRetryOptions() {
        RetryOptions o;
        o.maxRetryAfter = std::chrono::minutes(65);
        o.budget = std::chrono::hours(2);
        return o;
    }
};

struct UploadResult {
    bool createdRelease = false;
    std::size_t uploaded = 0;   // assets sent, the index included
    std::size_t unchanged = 0;  // already there with the same size and digest
    std::size_t deleted = 0;
    std::uint64_t bytes = 0;  // sent
    bool stopped = false;
};

// Runs the upload; safe to run again after an interruption (what is there already is compared by
// name, size and digest). Throws PublishError with what to do for an immutable release, an
// asset that differs from the local one under the same name, and failures that outlast the
// retries.
UploadResult Upload(const UploadOptions& options);

// One asset of the live release, as the service lists it.
struct LiveAsset {
    std::string name;
    std::uint64_t size = 0;
    std::string digest;  // "sha256:<hex>", or empty on assets from before the service kept them
};

// The live release as a base for the next build: its index.json and its assets.
struct LiveRelease {
    bool exists = false;    // false: the repository has no release of the tag yet
    std::string indexText;  // empty when the release has no index.json
    std::vector<LiveAsset> assets;
};

// Reads the release of options.tag of options.repository through the service's API (the token is
// optional here: a public release reads without one), under the same retry policy as uploads.
// Throws PublishError for refusals and an index.json over the launcher's limit.
LiveRelease ReadLiveRelease(const UploadOptions& options);

}  // namespace veltra::publish
