// veltra-bench-download: drives the download engine the way the launcher does, for the scripts
// in bench/.
//
//   veltra-bench-download index DIR CHUNK_SIZE      writes DIR/index.json for the files in DIR
//                                                   ("x.part_N" files become one chunked entry)
//   veltra-bench-download download API ROOT CHUNK_SIZE
//   veltra-bench-download validate API ROOT CHUNK_SIZE
//
// API is the local release server's address ("http://127.0.0.1:PORT", repository owner/name).
// Prints one line "seconds=S bytes=B files=F ok=0|1"; validate adds, from /proc/self/status,
// "docs_kib=" (resident once the release and index are read) and "peak_kib=" (the highest
// resident size from then until validation has ended) and "read_time=" (the time to read
// the release and the index, the server's answers included), "plan_time=" (the part of
// "seconds" spent matching entries to assets).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/logger.h"
#include "download/file_hasher.h"
#include "download/github_download_manager.h"
#include "platform/platform.h"

namespace {

using namespace veltra;

// A "Vm...:" line of /proc/self/status in KiB, or -1 where there is none.
long StatusKib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}
using namespace veltra::download;

int MakeIndex(const std::string& dir, std::int64_t chunkSize) {
    std::map<std::string, std::vector<std::string>> parts;
    std::vector<std::string> wholes;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (name == "index.json") continue;
        const auto at = name.find(".part_");
        if (at != std::string::npos)
            parts[name.substr(0, at)].push_back(name);
        else
            wholes.push_back(name);
    }
    nlohmann::json doc = nlohmann::json::array();
    for (const auto& name : wholes) {
        const std::string hash = FileHasher::XxHashFromFile(dir + "/" + name);
        doc.push_back({{"name", name}, {"hash", hash}, {"directory", "data"}});
    }
    for (auto& [name, list] : parts) {
        // Parts are chunk-ordered by name, as the release layout orders them.
        std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
            return CompareAssetNames(a, b) < 0;
        });
        nlohmann::json hashes = nlohmann::json::array();
        for (const auto& part : list) {
            const platform::File f(dir + "/" + part, platform::OpenMode::Read);
            if (static_cast<std::int64_t>(f.Size()) > chunkSize)
                throw std::runtime_error(part + " is larger than a chunk");
            hashes.push_back(FileHasher::XxHashFromFile(f));
        }
        doc.push_back({{"name", name}, {"hash_list", hashes}, {"directory", "data"}});
    }
    std::ofstream(dir + "/index.json") << doc.dump();
    std::printf("entries=%zu\n", doc.size());
    return 0;
}

int Run(const std::string& mode, const std::string& api, const std::string& root,
        std::int64_t chunkSize) {
    // Errors and warnings on stderr, so a failed run says why.
    // With VELTRA_BENCH_VERBOSE every line, with its time since start.
    const bool verbose = std::getenv("VELTRA_BENCH_VERBOSE") != nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    Logger::SetOnLog([verbose, t0](const std::string& line) {
        if (verbose || line.starts_with("! ") || line.starts_with("- "))
            std::fprintf(
                stderr, "%8.3f %s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                line.c_str());
    });
    GithubSettings settings;
    settings.apiBaseUrl = api;
    settings.repository = "owner/name";
    // The local server counts token requests against the larger limit.
    settings.accessToken = "bench-token";
    EngineOptions options;
    options.rootDir = root;
    options.launcherDir = root + "/_appdata_/launcher";
    options.chunkSize = chunkSize;
    if (const char* flush = std::getenv("VELTRA_BENCH_FLUSH_BYTES"))
        options.flushEveryBytes = std::stoll(flush);
    const auto readStart = std::chrono::steady_clock::now();
    GithubDownloadManager manager(settings, options);
    manager.WaitAsync().get();
    const double readSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
    const long docsKib = StatusKib("VmRSS:");
    // Peak memory from here on: writing 5 resets the high-water mark (Linux).
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    std::int64_t bytes = 0;
    std::size_t files = 0;
    double planSeconds = 0;
    if (mode == "validate") {
        // The plan (each entry matched to its assets) first, timed on its own.
        manager.Index();
        planSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto state = manager.Validate();
        files = manager.Index().size();
        ok = state == FileStates::NoFiles;
    } else {
        manager.Validate();
        files = manager.InvalidFiles().size();
        bytes = manager.Size();
        ok = manager.DownloadInvalid({});
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.3f bytes=%lld files=%zu ok=%d", seconds, static_cast<long long>(bytes),
                files, ok ? 1 : 0);
    if (mode == "validate")
        std::printf(" docs_kib=%ld peak_kib=%ld read_time=%.3f plan_time=%.3f", docsKib,
                    StatusKib("VmHWM:"), readSeconds, planSeconds);
    std::printf("\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "index") return MakeIndex(args[1], std::stoll(args[2]));
        if (args.size() == 4 && (args[0] == "download" || args[0] == "validate"))
            return Run(args[0], args[1], args[2], std::stoll(args[3]));
        std::fprintf(stderr,
                     "usage: veltra-bench-download index DIR CHUNK_SIZE\n"
                     "       veltra-bench-download download|validate API ROOT CHUNK_SIZE\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
