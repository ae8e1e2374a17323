// A stand-in for a program the launcher starts (the game engine, a tool run in our place):
//   stub FILE ARGS...        writes its working folder and its arguments, one per line, to FILE
//   stub --env FILE NAMES... writes "NAME=value" (or "NAME unset") per variable to FILE
//   stub --talk CODE ARGS... prints its working folder and "[arg]" per argument on stdout,
//                            "env:NAME" printing NAME's value (or "NAME unset"), "big" printing
//                            a megabyte on each stream; one line on stderr; then exits with CODE,
//                            or with CODE "hang" prints "ready" and waits to be ended.
//   stub --listen PATH       a local endpoint at PATH: prints "listening", takes two connections
//                            and closes the first; of the second it prints "data" when bytes
//                            came, "closed" when the peer closed without one.
//   stub --stop FILE [hang]  takes the stop requests (platform::OnStopRequest) and prints
//                            "ready"; prints "request NAME" inside the handler for each request;
//                            on the first one stops in order: some disk work, then FILE with the
//                            names of the requests received so far, one per line, and exit 0.
//                            With "hang" the ordered stop never ends.
//   stub --fatal KIND [FOLDER] meets a fatal failure the way the launcher would, its log lines on
//                            stderr: "plain" (GlobalExceptionHandler::HandleFatal, nothing
//                            registered); "store" (a running engine's chunk store in FOLDER is
//                            registered as a save hook, and a hook that writes
//                            FOLDER/removed-hook-ran is registered and taken back first, then
//                            HandleFatal); "hooks" (a hook that throws, then one that writes
//                            FOLDER/second-hook-ran, then ExitWithFailure(7)); "debugged" (prints
//                            "ready", waits until a debugger attaches, prints "attached", then
//                            HandleFatal, which must hold the process).
// Files are written under a scratch name and renamed, so a reader never sees half of one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "download/chunk_metadata_manager.h"
#include "platform/platform.h"

namespace {

using namespace veltra::platform;

std::string Variable(const std::string& name) {
    const auto value = GetEnv(name.c_str());
    return value ? name + "=" + *value : name + " unset";
}

int Talk(int argc, char** argv) {
    const std::string code = argv[2];
    std::cout << PathToUtf8(std::filesystem::current_path()) << "\n";
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("env:")) {
            std::cout << Variable(arg.substr(4)) << "\n";
        } else if (arg == "big") {
            // More than any pipe holds, on both streams: a reader of one stream only would
            // leave this program stuck on the other.
            const std::string line(1023, 'x');
            for (int k = 0; k < 1024; ++k) std::cout << line << "\n" << std::flush;
            for (int k = 0; k < 1024; ++k) std::cerr << line << "\n" << std::flush;
        } else {
            std::cout << "[" << arg << "]\n";
        }
    }
    std::cerr << "a line on stderr" << std::endl;
    if (code == "hang") {
        std::cout << "ready" << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cout << std::flush;
    return std::stoi(code);
}

int Listen(const std::string& path) {
    LocalSocketServer server(path);
    std::cout << "listening" << std::endl;
    for (int n = 0; n < 2; ++n) {
        auto peer = server.Accept(120'000);
        if (!peer) {
            std::cout << "nobody" << std::endl;
            return 1;
        }
        if (n == 0) continue;
        peer->SetTimeouts(120'000, 120'000);
        std::byte byte{};
        const auto got = peer->Read(std::span(&byte, 1));
        std::cout << (!got ? "timeout" : *got == 0 ? "closed" : "data") << std::endl;
    }
    return 0;
}

// The requests a program received, shared with the handler, which the platform layer keeps for the
// life of the process.
struct Requests {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> names;
};

int Stop(const std::string& path, bool hang) {
    auto requests = std::make_shared<Requests>();
    OnStopRequest([requests](StopSignal signal) {
        std::lock_guard lock(requests->mutex);
        // Printed before the handler returns: a reader of our output knows which requests arrived
        // by the time the call that raised them came back.
        std::cout << "request " << StopSignalName(signal) << std::endl;
        requests->names.emplace_back(StopSignalName(signal));
        requests->arrived.notify_all();
    });
    std::cout << "ready" << std::endl;
    {
        std::unique_lock lock(requests->mutex);
        if (!requests->arrived.wait_for(lock, std::chrono::minutes(2),
                                        [&] { return !requests->names.empty(); }))
            return 3;
    }
    if (hang)
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The work an ordered stop does (a store saved to disk), long enough that a caller that does
    // not wait for it finds the marker missing.
    {
        File work(path + ".work", OpenMode::CreateTruncate);
        const std::vector<std::byte> block(1 << 20, std::byte{0x5a});
        for (std::uint64_t i = 0; i < 8; ++i) work.WriteAt(i * block.size(), block);
        work.Flush();
    }
    RemoveFile(path + ".work");
    std::string names;
    {
        std::lock_guard lock(requests->mutex);
        for (const auto& name : requests->names) names += name + "\n";
    }
    const std::string scratch = path + ".part";
    {
        File marker(scratch, OpenMode::CreateTruncate);
        marker.WriteAt(0, std::as_bytes(std::span(names)));
        marker.Flush();
    }
    RenameReplace(scratch, path);
    return 0;
}

int Fatal(const std::string& kind, const std::string& folder) {
    using veltra::GlobalExceptionHandler;
    veltra::Logger::SetOnLog([](const std::string& line) { std::cerr << line << std::endl; });
    GlobalExceptionHandler handler;
    handler.Install();
    const auto fatal = std::make_exception_ptr(std::runtime_error("fatal"));
    if (kind == "plain") GlobalExceptionHandler::HandleFatal(fatal);
    if (kind == "store") {
        veltra::download::ChunkMetadataManager store(folder);
        store.GetOrCreateChunk("big.db", "big.db.part_2")->Advance(393'216, 99);
        // Registered and taken back, like an engine that has ended.
        {
            const std::string marker = folder + "/removed-hook-ran";
            GlobalExceptionHandler::SaveHook ended(
                handler, [marker] { std::ofstream(PathFromUtf8(marker)) << "ran"; });
        }
        GlobalExceptionHandler::SaveHook running(handler, [&store] { store.TrySave(); });
        GlobalExceptionHandler::HandleFatal(fatal);
    }
    if (kind == "hooks") {
        const std::string marker = folder + "/second-hook-ran";
        GlobalExceptionHandler::SaveHook failing(handler,
                                                 [] { throw std::runtime_error("disk gone"); });
        GlobalExceptionHandler::SaveHook writing(
            handler, [marker] { std::ofstream(PathFromUtf8(marker)) << "ran"; });
        GlobalExceptionHandler::ExitWithFailure(7);
    }
    if (kind == "debugged") {
        std::cout << "ready" << std::endl;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!IsDebuggerAttached()) {
            if (std::chrono::steady_clock::now() > until) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::cout << "attached" << std::endl;
        GlobalExceptionHandler::HandleFatal(fatal);
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string first = argv[1];
    if (first == "--talk" && argc >= 3) return Talk(argc, argv);
    if (first == "--listen" && argc == 3) return Listen(argv[2]);
    if (first == "--fatal" && (argc == 3 || argc == 4))
        return Fatal(argv[2], argc == 4 ? argv[3] : "");
    if (first == "--stop" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "hang")))
        return Stop(argv[2], argc == 4);
    const bool env = first == "--env";
    if (env && argc < 3) return 2;
    const std::string out = env ? argv[2] : first;
    const std::string scratch = out + ".part";
    {
        std::ofstream file(PathFromUtf8(scratch), std::ios::binary);
        if (env) {
            for (int i = 3; i < argc; ++i) file << Variable(argv[i]) << "\n";
        } else {
            file << PathToUtf8(std::filesystem::current_path()) << "\n";
            for (int i = 2; i < argc; ++i) file << argv[i] << "\n";
        }
        if (!file) return 1;
    }
    RenameReplace(scratch, out);
    return 0;
}
