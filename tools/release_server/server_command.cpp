// The release server's command line: options, fault flags, serving until stopped.
#include "server_command.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "platform/platform.h"
#include "release/json_conventions.h"
#include "release_server.h"

namespace veltra {
namespace {

std::pair<std::string, std::string> SplitColon(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("expected A:B, got " + text);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

const char* ReleaseServerUsage() {
    return "[--port N] [--repository owner/name] [--storage-port] [--created-at ISO8601]\n"
           "         [--fail-next N:STATUS] [--drop-after BYTES] [--stall-after BYTES:MS] [--ignore-ranges]\n"
           "         [--omit-accept-ranges] [--omit-length] [--throttle BYTES_PER_SECOND]\n"
           "         [--exhaust SECONDS] [--reset-format epoch|iso|rfc1123|omitted|garbage]\n";
}

int RunReleaseServerCommand(std::vector<std::string> args, const std::string& root, const char* program) {
    try {
        ReleaseServerOptions options;
        options.root = root;
        std::vector<std::function<void(ReleaseServer&)>> faults;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
                return args[++i];
            };
            if (a == "--root" && root.empty()) {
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
                std::cout << "usage: " << program << (root.empty() ? " --root FOLDER " : " ") << ReleaseServerUsage();
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + a);
            }
        }
        if (options.root.empty()) throw std::invalid_argument("--root is required");

        // Stop requests are taken before the server's threads start, so they all inherit it.
        std::mutex mutex;
        std::condition_variable stopped;
        bool stop = false;
        platform::OnStopRequest([&] {
            std::lock_guard lock(mutex);
            stop = true;
            stopped.notify_all();
        });
        ReleaseServer server(options);
        server.Start();
        for (const auto& fault : faults) fault(server);
        std::cout << "Serving " << options.root << " as " << options.repository << " at " << server.BaseUrl();
        if (server.StoragePort() != server.Port()) std::cout << " (storage on port " << server.StoragePort() << ")";
        std::cout << std::endl;
        std::unique_lock lock(mutex);
        stopped.wait(lock, [&] { return stop; });
        server.Stop();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\nusage: " << program << (root.empty() ? " --root FOLDER " : " ")
                  << ReleaseServerUsage();
        return 2;
    }
}

}  // namespace veltra
