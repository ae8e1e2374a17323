// veltra-fetch: downloads one address through the launcher's HTTP layer and prints what it took,
// for throughput comparisons (bench/release_client.sh).
//
//   veltra-fetch URL [--range N] [--accept TYPE] [--out FILE]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "args.h"
#include "platform/platform.h"
#include "release/http_client.h"

// Sends one request through HttpClient, optionally writes the body to a file, and prints the
// status, byte count, time and rate. The one-hour timeout keeps the client from cutting off a long
// download, while the 60-second stall limit still ends one that stops moving. The exit code is 0
// only for a 2xx status.
int main(int argc, char** argv) {
    using namespace veltra;
    HttpRequest request;
    HttpClientOptions options;
    options.timeout = std::chrono::hours(1);
    options.stallLimit = std::chrono::seconds(60);
    std::string out;
    CLI::App app("Downloads one address through the launcher's HTTP layer and prints what it took.",
                 "veltra-fetch");
    app.add_option("URL", request.url, "the address")->required();
    std::optional<std::int64_t> rangeStart;
    args::AddBytes(app, "--range", rangeStart, 0, "start at this byte (a range request)");
    app.add_option("--accept", options.defaultAccept, "the Accept header")->type_name("TYPE");
    app.add_option("--out", out, "write the body to this file")->type_name("FILE");
    if (const auto exit = args::Parse(app, argc, argv)) return *exit;
    if (rangeStart) request.rangeStart = static_cast<std::uint64_t>(*rangeStart);
    try {
        platform::File file;
        // Without --out the file stays unopened and blocks are only counted, so the same run
        // measures the network without disk writes.
        if (!out.empty()) file = platform::File(out, platform::OpenMode::CreateTruncate);
        HttpClient client(options);
        std::uint64_t bytes = 0;
        long status = 0;
        const auto start = std::chrono::steady_clock::now();
        client.Stream(
            request,
            [&](const HttpResponse& head) {
                status = head.status;
                return true;
            },
            [&](std::span<const std::byte> block) {
                // `bytes` is the running total before this block, so each block is written right
                // after the previous one.
                if (file.IsOpen()) file.WriteAt(bytes, block);
                bytes += block.size();
                return true;
            });
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("status %ld bytes %llu seconds %.3f rate %.1f MB/s\n", status,
                    static_cast<unsigned long long>(bytes), seconds,
                    static_cast<double>(bytes) / 1e6 / seconds);
        // `status` stays 0 if no head arrives, which also gives exit code 1.
        return status >= 200 && status <= 299 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "veltra-fetch: " << e.what() << "\n";
        return 1;
    }
}
