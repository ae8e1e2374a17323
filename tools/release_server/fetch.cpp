// veltra-fetch: downloads one address through the launcher's HTTP layer and prints what it took,
// for throughput comparisons (bench/release_client.sh).
//
//   veltra-fetch URL [--range N] [--accept TYPE] [--out FILE]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "release/http_client.h"

int main(int argc, char** argv) {
    using namespace veltra;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: veltra-fetch URL [--range N] [--accept TYPE] [--out FILE]\n";
        return 2;
    }
    HttpRequest request;
    request.url = args[0];
    HttpClientOptions options;
    options.timeout = std::chrono::hours(1);
    options.stallLimit = std::chrono::seconds(60);
    std::string out;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--range") request.rangeStart = std::stoull(args[i + 1]);
        else if (args[i] == "--accept") options.defaultAccept = args[i + 1];
        else if (args[i] == "--out") out = args[i + 1];
    }
    try {
        platform::File file;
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
                if (file.IsOpen()) file.WriteAt(bytes, block);
                bytes += block.size();
                return true;
            });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("status %ld bytes %llu seconds %.3f rate %.1f MB/s\n", status,
                    static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / 1e6 / seconds);
        return status >= 200 && status <= 299 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "veltra-fetch: " << e.what() << "\n";
        return 1;
    }
}
