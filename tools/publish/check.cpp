/*
 * Checks a game folder against a release folder by giving the launcher's download engine a release
 * built from local files instead of from the service. ReleaseOfFolder lists assets/ with sizes and
 * modification times, ReadIndex parses index.json, and the engine validates the folder against
 * both. Invalid entries are summed by their assets' sizes and listed as lines or as one JSON
 * summary. The result maps to exit code 0 or 3, and any std::exception in the try block becomes 1.
 * Engine logs go to a per-process scratch folder, which is removed after the try block whether it
 * succeeded or threw.
 */
#include "check.h"

#include <algorithm>
#include <filesystem>

#include "app/logger.h"
#include "download/download_engine.h"
#include "output.h"
#include "platform/platform.h"
#include "publisher.h"
#include "release/records.h"

namespace veltra::publish {
namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
    const platform::File f(platform::PathToUtf8(path), platform::OpenMode::Read);
    // Reads the whole file in one call, sized from the file itself; an empty file gives an empty
    // string.
    std::string text(static_cast<std::size_t>(f.Size()), '\0');
    f.ReadAt(0, std::as_writable_bytes(std::span(text)));
    return text;
}

// The release as the service would list it: every asset file, stamped with its modification
// time (which `build` keeps from the game file, as a local server does).
GithubRelease ReleaseOfFolder(const fs::path& assets) {
    GithubRelease release;
    // Only the top level of assets/ is listed: subfolders and anything that is not a regular file
    // are skipped.
    for (const auto& e : fs::directory_iterator(assets)) {
        if (!e.is_regular_file()) continue;
        GithubAsset asset;
        asset.name = platform::PathToUtf8(e.path().filename());
        const auto info = platform::Stat(platform::PathToUtf8(e.path()));
        asset.size = info.size;
        asset.createdAtTime = info.times.lastWrite;
        release.assets.push_back(std::move(asset));
    }
    return release;
}

// The part size the release was built with: the size of the first part of any file published
// in parts (every part but the last has it).
std::optional<std::int64_t> ChunkSizeOf(const GithubRelease& release,
                                        const std::vector<IndexData>& index) {
    for (const auto& e : index) {
        // An entry with fewer than two hashes says nothing about the part size, so only multi-part
        // entries are asked.
        if (e.hash_list.size() < 2) continue;
        const auto layout = LayoutOf(release, e);
        // Entries whose layout resolves to no assets are skipped; the first one found decides.
        if (!layout.assets.empty()) return static_cast<std::int64_t>(layout.assets.front()->size);
    }
    return std::nullopt;
}

std::string DisplayPath(const IndexData& e) {
    std::string dir = e.directory;
    // Backslash directories are shown with forward slashes, for example "data\maps" and "a.pak"
    // give "data/maps/a.pak".
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return dir.empty() ? e.name : dir + "/" + e.name;
}

}  // namespace

int CheckCommand(const CheckArgs& args) {
    cli::Output out(args.json);
    const fs::path release = platform::PathFromUtf8(args.release);
    const fs::path root = fs::absolute(platform::PathFromUtf8(args.root));
    // Both index.json and the assets folder are required before anything is created.
    if (!fs::is_regular_file(release / "index.json") || !fs::is_directory(release / "assets")) {
        out.Error("'" + args.release +
                  "' is not a release folder written by `veltra-publish build`.");
        return 1;
    }
    if (!fs::is_directory(root)) {
        out.Error("The game folder '" + platform::PathToUtf8(root) + "' does not exist.");
        return 1;
    }
    // The engine's log and its own files go to a private temporary folder, never into the
    // checked tree.
    const auto scratch = fs::temp_directory_path() /
                         platform::PathFromUtf8("veltra-publish-check-" +
                                                std::to_string(platform::CurrentProcessId()));
    fs::create_directories(scratch);
    Logger::SetOutputFile(platform::PathToUtf8(scratch / "check.log"));
    // Starts as an error, so an exception caught below leaves exit code 1.
    int rc = 1;
    try {
        GithubRelease assets = ReleaseOfFolder(release / "assets");
        std::vector<IndexData> index = ReadIndex(ReadText(release / "index.json"));
        download::EngineOptions options;
        options.rootDir = platform::PathToUtf8(root);
        options.launcherDir = platform::PathToUtf8(scratch);
        // An explicit --chunk-size wins; otherwise the size read from the release, otherwise the
        // engine's default.
        options.chunkSize = args.chunkSize ? *args.chunkSize
                                           : ChunkSizeOf(assets, index).value_or(options.chunkSize);
        // Validation reads the game folder only; nothing is fetched.
        download::DownloadEngine engine(nullptr, options);
        engine.SetRelease(assets, index);
        out.Progress("Validating files...", true);
        const auto state = engine.Validate();
        out.EndProgress();
        // Read after Validate, which fills the list of differing entries.
        const auto files = engine.InvalidEntries();
        std::int64_t bytes = 0;
        nlohmann::json list = nlohmann::json::array();
        for (const auto& f : files) {
            // The bytes counted are those of the release assets that make up each differing file.
            for (const auto* a : LayoutOf(engine.Release(), f.entry).assets)
                bytes += static_cast<std::int64_t>(a->size);
            list.push_back(
                {{"name", f.entry.name}, {"directory", f.entry.directory}, {"reason", f.reason}});
            out.Line("  " + DisplayPath(f.entry) + "  (" + f.reason + ")");
        }
        // The names are indexed by the state's integer value, so their order must follow the state
        // enum's.
        const char* states[] = {"NoFiles", "NeedUpdate", "Every"};
        out.Event({{"event", "summary"},
                   {"state", states[static_cast<int>(state)]},
                   {"bytes", bytes},
                   {"files", list}});
        if (files.empty()) {
            out.Line(platform::PathToUtf8(root) + " matches the release in " + args.release + ".");
            rc = 0;
        } else {
            out.Line(std::to_string(files.size()) +
                     (files.size() == 1 ? " file differs" : " files differ") + " in " +
                     platform::PathToUtf8(root) + " (" +
                     cli::HumanBytes(static_cast<std::uint64_t>(bytes)) + ").");
            rc = 3;
        }
    } catch (const std::exception& e) {
        out.Error(e.what());
    }
    // Logging is pointed away from check.log before the scratch folder is deleted.
    Logger::SetOutputFile("");
    std::error_code ec;
    // The error_code overload means a folder that cannot be removed neither throws nor changes the
    // exit code.
    fs::remove_all(scratch, ec);
    return rc;
}

}  // namespace veltra::publish
