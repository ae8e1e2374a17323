// The release server's command line: options, fault flags, serving until stopped.
#include "server_command.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "args.h"
#include "platform/platform.h"
#include "release/json_conventions.h"

namespace veltra {

// Registers every option on `app` so that CLI11 writes parsed values straight into
// `command.options`, while each fault option only appends a lambda to `command.faults`; nothing
// touches a server here, so `command` must outlive parsing because the callbacks hold references
// to its members.
void AddServerOptions(CLI::App& app, ServerCommand& command) {
    auto& options = command.options;
    auto& faults = command.faults;
    // Port 0 is inside the range and stands for any free port, as the help text says; the empty
    // validator description keeps the range out of the help output.
    app.add_option("--port", options.port, "port on 127.0.0.1 (default: any free port)")
        ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--repository", options.repository,
                   "owner/name answered under /repos/ (default: owner/name)");
    app.add_flag("--storage-port", options.separateStorage,
                 "serve the asset bodies on a second port");
    // The flag takes no value, so a callback is used to turn the release off rather than binding a
    // bool that would be set to true.
    app.add_flag_callback(
        "--no-release", [&options] { options.release = false; },
        "no release until a client creates one (for trying `veltra-publish upload`)");
    app.add_flag("--immutable", options.immutable,
                 "the release is immutable: no asset can be added or deleted");
    app.add_flag("--digests", options.digests,
                 "give the folder's files their SHA-256 as \"digest\" (default: null)");
    app.add_option_function<std::string>(
           "--created-at",
           [&options](const std::string& text) {
               // The parse result is ignored here because the validator below has already rejected
               // any text that does not parse, and CLI11 runs checks before option callbacks.
               platform::FileTime t = 0;
               json::ParseIso8601(text, t);
               // Setting `createdAt` at all replaces each file's modification time with this one
               // value for every asset.
               options.createdAt = t;
           },
           "upload time of every asset (default: each file's modification time)")
        ->type_name("ISO8601")
        ->check(CLI::Validator(
            [](std::string& text) {
                platform::FileTime t = 0;
                // CLI11 treats an empty string as success and any other string as the error
                // message shown to the user.
                return json::ParseIso8601(text, t) ? std::string()
                                                   : "'" + text + "' is not an ISO 8601 time";
            },
            ""));
    app.add_option_function<std::string>(
           "--fail-next",
           [&faults](const std::string& text) {
               // Dereferencing the parse result is only sound because the `args::Pair` check has
               // already accepted the text; the two numbers arrive in N:STATUS order.
               const auto [n, status] = *args::ParsePair(text);
               // The lambda captures the parsed numbers by value, so it stays valid after parsing
               // and is run later against the started server.
               faults.push_back([n, status](ReleaseServer& r) {
                   r.FailNext(static_cast<int>(n), static_cast<int>(status));
               });
           },
           "the next N requests answer STATUS")
        ->type_name("N:STATUS")
        ->check(args::Pair("N:STATUS"));
    app.add_option_function<std::string>(
           "--drop-after",
           [&faults](const std::string& text) {
               // The byte count is parsed once at parse time and captured in the lambda, which
               // `RunServer` later applies to the running server.
               faults.push_back([b = *args::ParseWholeNumber(text)](ReleaseServer& r) {
                   r.DropAfter(static_cast<std::uint64_t>(b), 1'000'000);
               });
           },
           "every asset body closes the connection after BYTES")
        ->type_name("BYTES")
        ->check(CLI::Validator([](std::string& text) { return args::BytesError(text, 0); }, ""));
    app.add_option_function<std::string>(
           "--stall-after",
           [&faults](const std::string& text) {
               const auto [b, ms] = *args::ParsePair(text);
               faults.push_back([b, ms](ReleaseServer& r) {
                   r.StallAfter(static_cast<std::uint64_t>(b), std::chrono::milliseconds(ms),
                                1'000'000);
               });
           },
           "every asset body pauses for MS milliseconds after BYTES")
        ->type_name("BYTES:MS")
        ->check(args::Pair("BYTES:MS"));
    // Even value-less fault flags are stored as lambdas rather than option fields, because they
    // are setters on a live `ReleaseServer` and must wait until it exists.
    app.add_flag_callback(
        "--ignore-ranges",
        [&faults] { faults.push_back([](ReleaseServer& r) { r.SetIgnoreRanges(true); }); },
        "answer 200 with the whole body despite Range");
    app.add_flag_callback(
        "--refuse-head",
        [&faults] { faults.push_back([](ReleaseServer& r) { r.SetStorageRefusesHead(true); }); },
        "storage answers HEAD with 403, as storage addresses signed for GET do");
    app.add_flag_callback(
        "--private",
        [&faults] { faults.push_back([](ReleaseServer& r) { r.SetPrivateRepository(true); }); },
        "the repository is private: its release and assets answer 404 without a token");
    app.add_flag_callback(
        "--omit-accept-ranges",
        [&faults] { faults.push_back([](ReleaseServer& r) { r.SetOmitAcceptRanges(true); }); },
        "send no Accept-Ranges: bytes");
    app.add_flag_callback(
        "--omit-length",
        [&faults] { faults.push_back([](ReleaseServer& r) { r.SetOmitLength(true); }); },
        "send bodies chunked, without Content-Length");
    app.add_option_function<std::string>(
           "--throttle",
           [&faults](const std::string& text) {
               faults.push_back([b = *args::ParseWholeNumber(text)](ReleaseServer& r) {
                   r.SetThrottle(static_cast<std::uint64_t>(b));
               });
           },
           "bytes per second per body (0: as fast as possible)")
        ->type_name("BYTES_PER_SECOND")
        ->check(CLI::Validator([](std::string& text) { return args::BytesError(text, 0); }, ""));
    app.add_option_function<std::string>(
           "--exhaust",
           [&faults](const std::string& text) {
               // The whole number is taken as seconds and wrapped in `std::chrono::seconds` for
               // `ExhaustRateLimit`.
               faults.push_back([s = *args::ParseWholeNumber(text)](ReleaseServer& r) {
                   r.ExhaustRateLimit(std::chrono::seconds(s));
               });
           },
           "the rate limit is used up for SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) {
                return args::ParseWholeNumber(text) ? std::string()
                                                    : "'" + text + "' is not a number of seconds";
            },
            ""));
    app.add_option_function<std::string>(
           "--reset-format",
           [&faults](const std::string& text) {
               // The text is converted at parse time; the `IsMember` check restricts it to the
               // five listed names before this callback runs.
               faults.push_back(
                   [f = ResetFormatFromText(text)](ReleaseServer& r) { r.SetResetFormat(f); });
           },
           "how x-ratelimit-reset is written")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"epoch", "iso", "rfc1123", "omitted", "garbage"}));
}

int RunServer(const ServerCommand& command, const std::string& program) {
    try {
        // Stop requests are taken before the server's threads start, so they all inherit it.
        std::mutex mutex;
        std::condition_variable stopped;
        bool stop = false;
        // The handler sets `stop` under the mutex and notifies, so a stop that arrives before the
        // main thread starts waiting is still seen through the predicate below.
        platform::OnStopRequest([&] {
            std::lock_guard lock(mutex);
            stop = true;
            stopped.notify_all();
        });
        ReleaseServer server(command.options);
        // Faults are applied only after `Start`, matching the rule that they act on a running
        // server, and they run in the order the command line gave them.
        server.Start();
        for (const auto& fault : command.faults) fault(server);
        std::cout << "Serving " << command.options.root << " as " << command.options.repository
                  << " at " << server.BaseUrl();
        // The storage port is printed only when asset bodies are served on a different port from
        // the API.
        if (server.StoragePort() != server.Port())
            std::cout << " (storage on port " << server.StoragePort() << ")";
        // The settings that point the launcher (and `veltra-publish upload`) at this server.
        std::cout << "\nVELTRA_API_BASE_URL=" << server.BaseUrl()
                  << "\nVELTRA_REPOSITORY=" << command.options.repository << std::endl;
        std::unique_lock lock(mutex);
        // The predicate wait also protects against spurious wakeups; the thread blocks here until
        // the stop handler has set `stop`.
        stopped.wait(lock, [&] { return stop; });
        // The lock is still held when `Stop` runs; the function then returns exit code 0.
        server.Stop();
        return 0;
    } catch (const std::exception& e) {
        // Any exception from building, starting or faulting the server is reported with the
        // program name as prefix and turns into exit code 1.
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
}

}  // namespace veltra
