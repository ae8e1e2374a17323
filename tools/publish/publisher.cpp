#include "publisher.h"

#include <xxhash.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "download/entry_names.h"
#include "download/file_hasher.h"
#include "download/sha256.h"
#include "platform/platform.h"
#include "release/index_signature.h"
#include "release/json_conventions.h"

namespace veltra::publish {
namespace fs = std::filesystem;

namespace {

// Copies [offset, offset + length) of `from` into a new file `to`; returns the SHA-256 of the
// bytes copied.
std::string CopyRange(const platform::File& from, std::uint64_t offset, std::uint64_t length,
                      const std::string& to) {
    platform::File out(to, platform::OpenMode::CreateTruncate);
    download::Sha256 sha;
    std::vector<std::byte> buffer(4 * 1024 * 1024);
    for (std::uint64_t done = 0; done < length;) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
        const std::size_t got = from.ReadAt(offset + done, std::span(buffer).first(want));
        if (got != want)
            throw PublishError("'" + from.Path() + "' changed while it was published.");
        out.WriteAt(done, std::span(buffer).first(got));
        sha.Update(std::span(buffer).first(got));
        done += got;
    }
    out.Close();
    return sha.FinalHex();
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

std::string Utf8(const fs::path& p) {
    return platform::PathToUtf8(p);
}

// One file of the game folder on its way into the release.
struct SourceFile {
    fs::path path;
    std::string relative;   // with '/', for messages and the change list
    std::string directory;  // as the index writes it (backslashes), empty for the root
    std::string name;
    std::uint64_t size = 0;
    std::size_t chunks = 1;  // 1 for a file published whole
    // Asset names: one, or the parts in order.
    std::vector<std::string> assets;
    // The previous release's entry when the bytes are the same, and its asset files when that
    // release is a folder (the live release's assets stay where they are).
    const IndexData* previous = nullptr;
    std::vector<fs::path> previousAssets;
};

bool Inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// OUT inside SRC (or the same) would publish or delete the game's own files; SRC inside OUT
// would be deleted as earlier output.
void RefuseOverlap(const fs::path& source, const fs::path& output) {
    const fs::path s = fs::weakly_canonical(fs::absolute(source));
    const fs::path o = fs::weakly_canonical(fs::absolute(output));
    if (Inside(o, s))
        throw PublishError("The release folder '" + Utf8(output) + "' is inside the game folder '" +
                           Utf8(source) + "'; choose a folder outside it.");
    if (Inside(s, o))
        throw PublishError("The game folder '" + Utf8(source) + "' is inside the release folder '" +
                           Utf8(output) + "'; choose a release folder outside it.");
}

// The output may be missing, empty or an earlier build (index.json, its signature and a flat
// assets/ folder); anything else is refused, so nothing but our own output is ever deleted.
void RefuseForeignOutput(const fs::path& output) {
    if (!fs::exists(output)) return;
    if (!fs::is_directory(output)) throw PublishError("'" + Utf8(output) + "' is not a folder.");
    if (fs::is_empty(output)) return;
    const auto foreign = [&](const fs::path& what) {
        return PublishError(
            "'" + Utf8(output) + "' holds '" + Utf8(what.filename()) +
            "', which an earlier build did not write; choose an empty folder for the release.");
    };
    if (!fs::is_regular_file(output / "index.json")) throw foreign(output / "index.json");
    for (const auto& e : fs::directory_iterator(output)) {
        const std::string name = Utf8(e.path().filename());
        if (name == "assets" && e.is_directory()) {
            for (const auto& a : fs::directory_iterator(e.path()))
                if (!a.is_regular_file()) throw foreign(a.path());
        } else if (!(e.is_regular_file() && (name == "index.json" || name == "index.json.sig"))) {
            throw foreign(e.path());
        }
    }
}

void RemoveEarlierOutput(const fs::path& output) {
    fs::remove(output / "index.json.sig");
    if (fs::is_directory(output / "assets"))
        for (const auto& a : fs::directory_iterator(output / "assets")) fs::remove(a.path());
}

std::string DisplayPath(const IndexData& e) {
    std::string dir = e.directory;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    return dir.empty() ? e.name : dir + "/" + e.name;
}

// A name the service keeps, close to `name`: other characters become '_', and a leading or
// trailing dot too; long names keep their end (the extension).
std::string KeptName(const std::string& name) {
    std::string out;
    for (const char c : name) out += IsKeptAssetName(std::string(1, c)) || c == '.' ? c : '_';
    if (out.size() > 100) out = out.substr(out.size() - 100);
    if (out.empty()) out = "file";
    if (out.front() == '.') out.front() = '_';
    if (out.back() == '.') out.back() = '_';
    return out;
}

std::string Hex8(std::string_view text) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%016llx",
                  static_cast<unsigned long long>(XXH3_64bits(text.data(), text.size())));
    return std::string(buffer, 8);
}

std::vector<std::string> PartNames(const std::string& base, std::size_t chunks) {
    // The launcher orders parts by name as text ("part_10" before "part_2"): numbers of one
    // width keep text order and chunk order the same.
    const std::size_t width = std::to_string(chunks).size();
    std::vector<std::string> names;
    for (std::size_t k = 1; k <= chunks; ++k) {
        std::string number = std::to_string(k);
        number.insert(0, width - number.size(), '0');
        names.push_back(base + ".part_" + number);
    }
    return names;
}

// Gives every file its asset names. Unchanged files keep the previous release's; the others take
// their own file name when the service keeps it and no other asset has it (ignoring letter
// case), else a name made unique by a tag of the path (and, for a changed file, of its content,
// so nothing a player may be downloading changes under its name).
void NameAssets(std::vector<SourceFile>& files, const std::set<std::string>& previousNames) {
    std::set<std::string> taken;  // lower case
    for (const auto& f : files)
        for (const auto& a : f.assets) taken.insert(Lower(a));
    // A plain name is free when no other file wants it and no earlier asset holds it.
    std::map<std::string, int> wanted;
    for (const auto& f : files)
        if (f.assets.empty()) ++wanted[Lower(f.name)];
    // The launcher takes assets named like "W.part_..." (any letter case) for parts of W: no name
    // may be another's part name, and no whole file's name the start of one.
    const auto partOf = [](const std::string& lower, const std::string& ownerLower) {
        return lower.size() > ownerLower.size() + 6 && lower.starts_with(ownerLower + ".part_");
    };
    const auto clashes = [&](const std::string& base, std::size_t chunks) {
        for (const auto& n :
             chunks > 1 ? PartNames(base, chunks) : std::vector<std::string>{base}) {
            const std::string lower = Lower(n);
            if (taken.count(lower) || previousNames.count(lower)) return true;
            if (lower == "index.json" || lower == "index.json.sig") return true;
            for (const auto& t : taken)
                if (partOf(lower, t) || (chunks == 1 && partOf(t, lower))) return true;
        }
        return false;
    };
    for (auto& f : files) {
        if (!f.assets.empty()) continue;
        std::string base = f.name;
        if (!IsKeptAssetName(base) || wanted[Lower(f.name)] > 1 || clashes(base, f.chunks)) {
            std::string tag = f.relative;
            for (int salt = 0;; ++salt) {
                base = Hex8(tag) + "-" + KeptName(f.name);
                if (!clashes(base, f.chunks)) break;
                tag = f.relative + "#" + std::to_string(salt);
            }
        }
        f.assets = f.chunks > 1 ? PartNames(base, f.chunks) : std::vector<std::string>{base};
        for (const auto& a : f.assets) taken.insert(Lower(a));
    }
}

bool SameBytes(const fs::path& file, const std::vector<fs::path>& parts) {
    const platform::File a(Utf8(file), platform::OpenMode::Read);
    std::vector<std::byte> x(1 << 20), y(1 << 20);
    std::uint64_t offset = 0;
    for (const auto& part : parts) {
        const platform::File b(Utf8(part), platform::OpenMode::Read);
        const std::uint64_t length = b.Size();
        for (std::uint64_t done = 0; done < length;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(x.size(), length - done));
            if (a.ReadAt(offset + done, std::span(x).first(want)) != want) return false;
            if (b.ReadAt(done, std::span(y).first(want)) != want) return false;
            if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want), y.begin()))
                return false;
            done += want;
        }
        offset += length;
    }
    return offset == a.Size();
}

// The previous release: its entries, and where each entry's asset bytes are (a release folder
// written by build) or what the service says of them (the live release).
struct PreviousRelease {
    std::vector<IndexData> index;
    fs::path assets;                                       // the folder form
    std::optional<std::map<std::string, LiveAsset>> live;  // the live form, by asset name
    std::set<std::string> names;                           // lower case, index.json included

    std::vector<std::string> AssetNames(const IndexData& e) const {
        if (!e.parts.empty()) {
            std::vector<std::string> parts;
            for (const auto& p : e.parts) parts.push_back(p.asset);
            return parts;
        }
        const std::string base = e.asset.empty() ? e.name : e.asset;
        if (e.hash_list.empty()) return {base};
        return PartNames(base, e.hash_list.size());
    }

    std::vector<fs::path> AssetFiles(const IndexData& e) const {
        std::vector<fs::path> files;
        for (const auto& n : AssetNames(e)) files.push_back(assets / platform::PathFromUtf8(n));
        return files;
    }

    std::uint64_t Bytes(const IndexData& e) const {
        std::uint64_t bytes = 0;
        for (const auto& n : AssetNames(e)) {
            if (live) {
                if (const auto it = live->find(n); it != live->end()) bytes += it->second.size;
                continue;
            }
            std::error_code ec;
            const auto size = fs::file_size(assets / platform::PathFromUtf8(n), ec);
            if (!ec) bytes += size;
        }
        return bytes;
    }
};

PreviousRelease ReadPrevious(const fs::path& folder) {
    PreviousRelease previous;
    const fs::path indexFile = folder / "index.json";
    if (!fs::is_regular_file(indexFile))
        throw PublishError("'" + Utf8(folder) +
                           "' is not a release folder (it has no index.json).");
    std::string text;
    {
        const platform::File f(Utf8(indexFile), platform::OpenMode::Read);
        text.resize(static_cast<std::size_t>(f.Size()));
        f.ReadAt(0, std::as_writable_bytes(std::span(text)));
    }
    previous.index = ReadIndex(text);
    previous.assets = folder / "assets";
    for (const auto& e : fs::directory_iterator(previous.assets))
        previous.names.insert(Lower(Utf8(e.path().filename())));
    return previous;
}

PreviousRelease ReadPrevious(const LiveRelease& release) {
    PreviousRelease previous;
    previous.live.emplace();
    for (const auto& a : release.assets) {
        (*previous.live)[a.name] = a;
        previous.names.insert(Lower(a.name));
    }
    if (!release.indexText.empty()) {
        try {
            previous.index = ReadIndex(release.indexText);
        } catch (const std::exception& e) {
            throw PublishError(std::string("The live index.json cannot be read: ") + e.what());
        }
    }
    return previous;
}

// The byte range of asset k of a file published in `chunks` assets.
std::pair<std::uint64_t, std::uint64_t> AssetRange(std::uint64_t size, std::size_t chunks,
                                                   std::size_t k, std::int64_t chunkSize) {
    if (chunks == 1) return {0, size};
    const auto chunk = static_cast<std::uint64_t>(chunkSize);
    const std::uint64_t offset = k * chunk;
    return {offset, std::min(chunk, size - offset)};
}

// True when every asset of the live entry `old` holds what the file has at that place: same size,
// and the SHA-256 the index gives (or, for an index without one, the service's digest) matches.
bool SameAsLive(const fs::path& file, std::uint64_t size, std::size_t chunks,
                std::int64_t chunkSize, const IndexData& old, const std::vector<std::string>& names,
                const std::map<std::string, LiveAsset>& live) {
    if (names.size() != chunks) return false;
    const platform::File source(Utf8(file), platform::OpenMode::Read);
    for (std::size_t k = 0; k < chunks; ++k) {
        const auto it = live.find(names[k]);
        if (it == live.end()) return false;
        const auto [offset, length] = AssetRange(size, chunks, k, chunkSize);
        if (it->second.size != length) return false;
        std::string indexed =
            old.parts.empty() ? (chunks == 1 ? old.sha256 : std::string()) : old.parts[k].sha256;
        std::string listed = it->second.digest;
        if (listed.starts_with("sha256:")) listed = listed.substr(7);
        // An asset that does not hold the bytes its index names is no base to keep.
        if (!indexed.empty() && !listed.empty() && Lower(indexed) != Lower(listed)) return false;
        const std::string expected = Lower(indexed.empty() ? listed : indexed);
        if (expected.empty()) return false;
        if (download::Sha256::OfFileRange(source, offset, length) != expected) return false;
    }
    return true;
}

// Matches every file against the previous release: the same path with the same bytes is
// unchanged and keeps its asset names.
void MatchPrevious(std::vector<SourceFile>& files, const PreviousRelease& previous,
                   std::int64_t chunkSize, BuildResult& result) {
    std::map<std::string, const IndexData*> byPath;
    for (const auto& e : previous.index) byPath[DisplayPath(e)] = &e;
    for (auto& f : files) {
        const auto it = byPath.find(f.relative);
        if (it == byPath.end()) {
            result.files.push_back({f.relative, f.size, FileChange::New});
            continue;
        }
        const IndexData& old = *it->second;
        byPath.erase(it);
        bool same = false;
        if (previous.live) {
            const auto names = previous.AssetNames(old);
            same = SameAsLive(f.path, f.size, f.chunks, chunkSize, old, names, *previous.live);
            if (same) f.assets = names;
        } else {
            const auto assetFiles = previous.AssetFiles(old);
            const bool sameLayout = (old.hash_list.empty() ? 1 : old.hash_list.size()) == f.chunks;
            const bool present =
                std::all_of(assetFiles.begin(), assetFiles.end(),
                            [](const fs::path& p) { return fs::is_regular_file(p); });
            same = sameLayout && present && SameBytes(f.path, assetFiles);
            if (same) {
                f.previousAssets = assetFiles;
                for (const auto& a : assetFiles) f.assets.push_back(Utf8(a.filename()));
            }
        }
        if (same) f.previous = &old;
        result.files.push_back(
            {f.relative, f.size, same ? FileChange::Unchanged : FileChange::Changed});
    }
    for (const auto& [path, e] : byPath)
        result.removed.push_back({path, previous.Bytes(*e), FileChange::Changed});
}

// The game folder's regular files, in a stable order, with the checks that need only names.
std::vector<SourceFile> CollectFiles(const fs::path& source, std::int64_t chunkSize) {
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) paths.push_back(it->path());
    std::sort(paths.begin(), paths.end());

    std::vector<SourceFile> files;
    std::map<std::string, fs::path> byLowerPath;
    for (const auto& p : paths) {
        // The launcher refuses an entry Windows could not store under its name.
        for (const auto& part : fs::relative(p, source)) {
            const std::string text = Utf8(part);
            if (!download::IsWindowsSafeName(text) || text.find('\\') != std::string::npos)
                throw PublishError("'" + Utf8(p) + "': '" + text +
                                   "' is not a name Windows can hold (a device name such as CON or "
                                   "NUL, a trailing "
                                   "dot or blank, or one of \\ < > : \" | ? *); rename it.");
        }
        if (Utf8(p.filename()) == std::string(kIndexAssetName))
            throw PublishError("'" + Utf8(p) + "' is named like the index asset; rename it.");
        SourceFile f;
        f.path = p;
        f.relative = Utf8(fs::relative(p, source).generic_string());
        f.name = Utf8(p.filename());
        f.directory = Utf8(fs::relative(p.parent_path(), source));
        if (f.directory == ".") f.directory.clear();
        std::replace(f.directory.begin(), f.directory.end(), '/', '\\');
        f.size = fs::file_size(p);
        f.chunks = static_cast<std::int64_t>(f.size) <= chunkSize
                       ? 1
                       : static_cast<std::size_t>(download::FileHasher::ChunkCount(
                             static_cast<std::int64_t>(f.size), chunkSize));
        // Windows folds letter case: two such files in one folder would be one file there.
        if (const auto [it, fresh] = byLowerPath.emplace(Lower(f.relative), p); !fresh)
            throw PublishError("'" + Utf8(it->second) + "' and '" + Utf8(p) +
                               "' differ only in letter case; rename one of them.");
        files.push_back(std::move(f));
    }
    return files;
}

void RefuseTooManyAssets(const std::vector<SourceFile>& files) {
    std::size_t count = 2;  // index.json and its signature
    for (const auto& f : files) count += f.chunks;
    if (count > kMaxReleaseAssets)
        throw PublishError("The release would have " + std::to_string(count) +
                           " assets (index.json and its "
                           "signature included); a release holds at most " +
                           std::to_string(kMaxReleaseAssets) +
                           ". Pack small files into archives, or raise the chunk size.");
}

// Writes the assets of one file: copied from the previous release when unchanged (its bytes and
// time), else from the game file (keeping its time, which a local server takes for the upload
// time). Returns the SHA-256 of each asset written.
std::vector<std::string> WriteAssets(const SourceFile& f, const fs::path& assets,
                                     std::int64_t chunkSize) {
    std::vector<std::string> digests;
    if (!f.previousAssets.empty()) {
        for (std::size_t k = 0; k < f.assets.size(); ++k) {
            const auto target = assets / platform::PathFromUtf8(f.assets[k]);
            const platform::File from(Utf8(f.previousAssets[k]), platform::OpenMode::Read);
            digests.push_back(CopyRange(from, 0, from.Size(), Utf8(target)));
            platform::SetFileTimes(Utf8(target), from.GetTimes());
        }
        return digests;
    }
    const platform::File file(Utf8(f.path), platform::OpenMode::Read);
    const platform::FileTimes times = file.GetTimes();
    const auto chunk = static_cast<std::uint64_t>(chunkSize);
    for (std::size_t k = 0; k < f.assets.size(); ++k) {
        const std::uint64_t offset = k * chunk;
        const auto target = Utf8(assets / platform::PathFromUtf8(f.assets[k]));
        digests.push_back(
            CopyRange(file, offset,
                      f.assets.size() == 1 ? f.size : std::min(chunk, f.size - offset), target));
        platform::SetFileTimes(target, times);
    }
    return digests;
}

}  // namespace

bool IsKeptAssetName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.back() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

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
        throw PublishError("The chunk size must be at least " +
                           std::to_string(download::kChunkWindow) + " bytes.");
    const fs::path source = platform::PathFromUtf8(options.source);
    const fs::path out = platform::PathFromUtf8(options.output);
    if (!fs::is_directory(source)) throw PublishError("'" + options.source + "' is not a folder.");
    // A key that cannot sign must fail the build before any output is replaced.
    if (!options.signingKey.empty()) SignIndex("", options.signingKey);
    // Every check runs before anything is deleted or written.
    RefuseOverlap(source, out);
    RefuseForeignOutput(out);
    std::vector<SourceFile> files = CollectFiles(source, options.chunkSize);
    RefuseTooManyAssets(files);

    BuildResult result;
    std::optional<PreviousRelease> previous;
    if (!options.previous.empty()) {
        const fs::path old = platform::PathFromUtf8(options.previous);
        if (fs::exists(out) && fs::equivalent(old, out))
            throw PublishError(
                "The previous release folder must be another folder than the one being written.");
        previous = ReadPrevious(old);
        MatchPrevious(files, *previous, options.chunkSize, result);
    } else if (options.live) {
        previous = ReadPrevious(*options.live);
        MatchPrevious(files, *previous, options.chunkSize, result);
    } else {
        for (const auto& f : files) result.files.push_back({f.relative, f.size, FileChange::New});
    }
    NameAssets(files, previous ? previous->names : std::set<std::string>{});

    const fs::path assets = out / "assets";
    RemoveEarlierOutput(out);
    fs::create_directories(assets);
    for (const auto& f : files) {
        IndexData entry = EntryFor(Utf8(f.path), f.name, f.directory, options.chunkSize);
        const std::vector<std::string> digests = WriteAssets(f, assets, options.chunkSize);
        if (f.chunks > 1) {
            // Parts listed by name: the launcher needs no name matching for them.
            for (std::size_t k = 0; k < f.assets.size(); ++k)
                entry.parts.push_back({f.assets[k], digests[k]});
        } else {
            entry.sha256 = digests.front();
            if (f.assets.front() != f.name) entry.asset = f.assets.front();
        }
        result.assets += f.assets.size();
        result.bytes += f.size;
        if (options.onFile)
            options.onFile(f.directory.empty() ? f.name : f.directory + "\\" + f.name, f.size);
        result.index.push_back(std::move(entry));
    }

    IndexDocument document;
    result.version = options.version.value_or(platform::NowUtc() / platform::kTicksPerSecond);
    document.version = result.version;
    document.expires = options.expires;
    document.files = result.index;
    const std::string indexText = WriteIndexDocument(document);
    WriteText(Utf8(out / "index.json"), indexText);
    WriteText(Utf8(assets / "index.json"), indexText);
    ++result.assets;
    if (!options.signingKey.empty()) {
        const std::string line = SignIndex(indexText, options.signingKey) + "\n";
        const std::string name(kIndexSignatureAssetName);
        WriteText(Utf8(out / platform::PathFromUtf8(name)), line);
        WriteText(Utf8(assets / platform::PathFromUtf8(name)), line);
        ++result.assets;
    }
    return result;
}

std::string WriteKeyPair(const std::string& keyFile) {
    const std::string publicFile = keyFile + ".pub";
    if (platform::Stat(keyFile).exists || platform::Stat(publicFile).exists)
        throw PublishError("'" + keyFile + "' or '" + publicFile +
                           "' exists already; a key is never replaced.");
    const IndexKeyPair keys = GenerateIndexKey();
    {
        platform::File secret(keyFile, platform::OpenMode::CreatePrivate);
        const std::string line = keys.secretKey + "\n";
        secret.WriteAt(0, std::as_bytes(std::span(line)));
        secret.Flush();
        secret.Close();
    }
    WriteText(publicFile, keys.publicKey + "\n");
    return keys.publicKey;
}

std::string ReadSecretKey(const std::string& keyFile) {
    const platform::File file(keyFile, platform::OpenMode::Read);
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), 4096)), '\0');
    text.resize(file.ReadAt(0, std::as_writable_bytes(std::span(text))));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace veltra::publish
