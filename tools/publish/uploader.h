#pragma once
// Puts a built release folder on the hosting service, in an order that keeps players safe while
// it runs: new and changed assets first (under names no live index uses), then the index (its
// signature before it), then the assets no index names any more. Unchanged assets are never
// touched, so their upload times, and the players' copies, hold.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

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

}  // namespace veltra::publish
