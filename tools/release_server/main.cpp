// veltra-release-server: serves a release folder on 127.0.0.1 the way the hosting service would.
//
//   veltra-release-server --root FOLDER [--port N] [--repository owner/name] [--storage-port]
//       [--created-at 2024-05-01T10:00:00Z] [--fail-next N:STATUS] [--drop-after BYTES]
//       [--stall-after BYTES:MS] [--ignore-ranges] [--omit-accept-ranges] [--omit-length]
//       [--throttle BYTES_PER_SECOND] [--exhaust SECONDS] [--reset-format epoch|iso|rfc1123|omitted|garbage]
//
// Runs until it is ended; faults can also be changed while it runs with POST /__control.

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "release/json_conventions.h"
#include "release_server.h"

namespace {

void Usage() {
    std::cerr << "usage: veltra-release-server --root FOLDER [--port N] [--repository owner/name]\n"
                 "         [--storage-port] [--created-at ISO8601] [--fail-next N:STATUS]\n"
                 "         [--drop-after BYTES] [--stall-after BYTES:MS] [--ignore-ranges]\n"
                 "         [--omit-accept-ranges] [--omit-length] [--throttle BYTES_PER_SECOND]\n"
                 "         [--exhaust SECONDS] [--reset-format epoch|iso|rfc1123|omitted|garbage]\n";
}

std::pair<std::string, std::string> SplitColon(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected A:B, got " + text);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltra;
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        ReleaseServerOptions options;
        std::vector<std::function<void(ReleaseServer&)>> faults;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
                return args[++i];
            };
            if (a == "--root") {
                options.root = value();
            } else if (a == "--port") {
                options.port = std::stoi(value());
            } else if (a == "--repository") {
                options.repository = value();
            } else if (a == "--storage-port") {
                options.separateStorage = true;
            } else if (a == "--created-at") {
                platform::FileTime t = 0;
                if (!json::ParseIso8601(value(), t)) throw std::invalid_argument("--created-at needs an ISO 8601 time");
                options.createdAt = t;
            } else if (a == "--fail-next") {
                const auto [n, status] = SplitColon(value());
                faults.push_back([n = std::stoi(n), s = std::stoi(status)](ReleaseServer& r) { r.FailNext(n, s); });
            } else if (a == "--drop-after") {
                faults.push_back([b = std::stoull(value())](ReleaseServer& r) { r.DropAfter(b, 1'000'000); });
            } else if (a == "--stall-after") {
                const auto [b, ms] = SplitColon(value());
                faults.push_back([b = std::stoull(b), ms = std::stoll(ms)](ReleaseServer& r) {
                    r.StallAfter(b, std::chrono::milliseconds(ms), 1'000'000);
                });
            } else if (a == "--ignore-ranges") {
                faults.push_back([](ReleaseServer& r) { r.SetIgnoreRanges(true); });
            } else if (a == "--omit-accept-ranges") {
                faults.push_back([](ReleaseServer& r) { r.SetOmitAcceptRanges(true); });
            } else if (a == "--omit-length") {
                faults.push_back([](ReleaseServer& r) { r.SetOmitLength(true); });
            } else if (a == "--throttle") {
                faults.push_back([b = std::stoull(value())](ReleaseServer& r) { r.SetThrottle(b); });
            } else if (a == "--exhaust") {
                faults.push_back([s = std::stoll(value())](ReleaseServer& r) {
                    r.ExhaustRateLimit(std::chrono::seconds(s));
                });
            } else if (a == "--reset-format") {
                faults.push_back([f = ResetFormatFromText(value())](ReleaseServer& r) { r.SetResetFormat(f); });
            } else if (a == "--help" || a == "-h") {
                Usage();
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        }
        if (options.root.empty()) throw std::invalid_argument("--root is required");
        ReleaseServer server(options);
        server.Start();
        for (const auto& fault : faults) fault(server);
        std::cout << "Serving " << options.root << " as " << options.repository << " at " << server.BaseUrl();
        if (server.StoragePort() != server.Port()) std::cout << " (storage on port " << server.StoragePort() << ")";
        std::cout << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
        std::cerr << "veltra-release-server: " << e.what() << "\n";
        Usage();
        return 2;
    }
}
