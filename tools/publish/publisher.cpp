#include "publisher.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "download/entry_names.h"
#include "download/file_hasher.h"
#include "platform/platform.h"
#include "release/json_conventions.h"

namespace veltra::publish {
namespace fs = std::filesystem;

namespace {

std::string IndexJson(const std::vector<IndexData>& index) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& e : index) {
        nlohmann::ordered_json o;
        o["name"] = e.name;
        if (!e.hash.empty()) o["hash"] = e.hash;
        if (!e.hash_list.empty()) o["hash_list"] = e.hash_list;
        if (!e.directory.empty()) o["directory"] = e.directory;
        doc.push_back(std::move(o));
    }
    return json::Write(doc);
}

// Copies [offset, offset + length) of `from` into a new file `to`.
void CopyRange(const platform::File& from, std::uint64_t offset, std::uint64_t length, const std::string& to) {
    platform::File out(to, platform::OpenMode::CreateTruncate);
    std::vector<std::byte> buffer(4 * 1024 * 1024);
    for (std::uint64_t done = 0; done < length;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const std::size_t got = from.ReadAt(offset + done, std::span(buffer).first(want));
        if (got != want) throw PublishError("'" + from.Path() + "' changed while it was published.");
        out.WriteAt(done, std::span(buffer).first(got));
        done += got;
    }
    out.Close();
}

void WriteText(const std::string& path, const std::string& text) {
    platform::File out(path, platform::OpenMode::CreateTruncate);
    out.WriteAt(0, std::as_bytes(std::span(text)));
    out.Close();
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

IndexData EntryFor(const std::string& path, const std::string& name, const std::string& directory,
                   std::int64_t chunkSize) {
    const platform::File file(path, platform::OpenMode::Read);
    const auto length = static_cast<std::int64_t>(file.Size());
    IndexData entry;
    entry.name = name;
    entry.directory = directory;
    if (length <= chunkSize) {
        entry.hash = download::FileHasher::XxHashFromFile(file);
    } else {
        entry.hash_list = download::FileHasher::XxHashFromChunkedFile(
            file, download::FileHasher::ChunkCount(length, chunkSize), chunkSize);
    }
    return entry;
}

BuildResult Build(const BuildOptions& options) {
    if (options.chunkSize < download::kChunkWindow)
        throw PublishError("The chunk size must be at least " + std::to_string(download::kChunkWindow) + " bytes.");
    const fs::path source = platform::PathFromUtf8(options.source);
    if (!fs::is_directory(source)) throw PublishError("'" + options.source + "' is not a folder.");

    // Collect first, so a duplicate name fails before anything is written.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());

    std::map<std::string, fs::path> byName;
    for (const auto& f : files) {
        // The launcher refuses an entry Windows could not store under its name.
        for (const auto& part : fs::relative(f, source)) {
            const std::string text = platform::PathToUtf8(part);
            if (!download::IsWindowsSafeName(text) || text.find('\\') != std::string::npos)
                throw PublishError("'" + platform::PathToUtf8(f) + "': '" + text +
                                   "' is not a name Windows can hold (a device name such as CON or NUL, a trailing "
                                   "dot or blank, or one of \\ < > : \" | ? *); rename it.");
        }
        const std::string name = platform::PathToUtf8(f.filename());
        if (name == std::string(kIndexAssetName))
            throw PublishError("'" + platform::PathToUtf8(f) + "' is named like the index asset; rename it.");
        if (const auto [it, fresh] = byName.emplace(name, f); !fresh)
            throw PublishError("Two files are named '" + name + "': '" + platform::PathToUtf8(it->second) + "' and '" +
                               platform::PathToUtf8(f) + "'. Assets are found by name alone; rename one of them.");
    }

    // Part assets are matched ignoring letter case, and Windows folds case too: names that
    // differ only in case would share parts or one file.
    std::map<std::string, fs::path> byLowerName;
    for (const auto& [name, path] : byName) {
        if (const auto [it, fresh] = byLowerName.emplace(Lower(name), path); !fresh)
            throw PublishError("'" + platform::PathToUtf8(it->second) + "' and '" + platform::PathToUtf8(path) +
                               "' differ only in letter case; rename one of them.");
    }
    // A file named like another's part ("x" and "x.part_1", in any letter case) would make the
    // launcher take the first for a chunked file.
    for (const auto& [lower, path] : byLowerName) {
        for (auto p = lower.find(".part_"); p != std::string::npos; p = lower.find(".part_", p + 1)) {
            if (const auto owner = byLowerName.find(lower.substr(0, p)); owner != byLowerName.end())
                throw PublishError("'" + platform::PathToUtf8(path) + "' would be taken for a part of '" + platform::PathToUtf8(owner->second) +
                                   "'; rename one of them.");
        }
    }

    const fs::path out = platform::PathFromUtf8(options.output);
    const fs::path assets = out / "assets";
    fs::remove_all(assets);
    fs::create_directories(assets);

    BuildResult result;
    for (const auto& f : files) {
        // Indexes published on Windows separate folders with backslashes; readers accept both.
        std::string directory = platform::PathToUtf8(fs::relative(f.parent_path(), source));
        if (directory == ".") directory.clear();
        std::replace(directory.begin(), directory.end(), '/', '\\');
        const std::string name = platform::PathToUtf8(f.filename());

        IndexData entry = EntryFor(platform::PathToUtf8(f), name, directory, options.chunkSize);
        const platform::File file(platform::PathToUtf8(f), platform::OpenMode::Read);
        const std::uint64_t length = file.Size();
        // Assets keep the file's modification time: a local server takes it for the upload time.
        const platform::FileTimes times = file.GetTimes();
        if (entry.hash_list.empty()) {
            const auto asset = platform::PathToUtf8(assets / platform::PathFromUtf8(name));
            fs::copy_file(f, platform::PathFromUtf8(asset), fs::copy_options::overwrite_existing);
            platform::SetFileTimes(asset, times);
            ++result.assets;
        } else {
            const auto chunk = static_cast<std::uint64_t>(options.chunkSize);
            // The launcher orders parts by name as text ("part_10" before "part_2"): numbers of
            // one width keep text order and chunk order the same.
            const std::size_t width = std::to_string(entry.hash_list.size()).size();
            for (std::size_t k = 0; k < entry.hash_list.size(); ++k) {
                const std::uint64_t offset = k * chunk;
                std::string number = std::to_string(k + 1);
                number.insert(0, width - number.size(), '0');
                const auto asset = platform::PathToUtf8(assets / platform::PathFromUtf8(name + ".part_" + number));
                CopyRange(file, offset, std::min(chunk, length - offset), asset);
                platform::SetFileTimes(asset, times);
                ++result.assets;
            }
        }
        result.bytes += length;
        if (options.onFile) options.onFile(directory.empty() ? name : directory + "\\" + name, length);
        result.index.push_back(std::move(entry));
    }

    const std::string indexText = IndexJson(result.index);
    WriteText(platform::PathToUtf8(out / "index.json"), indexText);
    WriteText(platform::PathToUtf8(assets / "index.json"), indexText);
    ++result.assets;
    return result;
}

}  // namespace veltra::publish
