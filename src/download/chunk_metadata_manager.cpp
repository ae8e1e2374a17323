/*
 * Keeps the resume store: per file name, a creation stamp and shared part records, loaded from a
 * JSON file in one directory and written back through a temporary file. One process-wide instance
 * exists at a time; asking for another directory disposes (saves and clears) the old one first,
 * and an atexit hook saves whichever is current. Records are handed out as shared pointers to
 * writers, so resets bump their epochs in place rather than replacing them. Save blocks on its
 * locks; TrySave takes only locks it gets at once and otherwise returns false.
 */
#include "download/chunk_metadata_manager.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "app/logger.h"
#include "app/static_globals.h"
#include "download/log_texts.h"
#include "platform/platform.h"

namespace veltra::download {

namespace {

// Function-local statics are built on first call, so the atexit hook and GetInstance reach them
// without depending on static initialisation order.
std::mutex& InstanceMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<ChunkMetadataManager>& Instance() {
    static std::shared_ptr<ChunkMetadataManager> instance;
    return instance;
}

// Registered with std::atexit; the catch-all matters because an exception leaving an atexit
// handler ends in std::terminate.
void SaveAtExit() {
    // No logging here: the log may already be gone. A failed save only loses resumption.
    try {
        // The shared pointer keeps the store alive while its Dispose resets the instance slot.
        if (auto store = ChunkMetadataManager::Current()) store->Dispose();
    } catch (...) {
    }
}

// Binary read, so a byte-order mark and every byte reach Parse unchanged; an open or read failure
// throws and Load treats it as a damaged file.
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw platform::OsError("Can't open '" + path + "'", errno);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) throw platform::OsError("Can't read '" + path + "'", errno);
    return out.str();
}

}  // namespace

std::shared_ptr<ChunkMetadataManager> ChunkMetadataManager::GetInstance(
    const std::string& directory) {
    // The resolved directory is compared, so "" and the launcher directory give the same instance.
    const std::string dir = directory.empty() ? StaticGlobals::Locations::LauncherDir() : directory;
    std::shared_ptr<ChunkMetadataManager> previous;
    {
        std::lock_guard lock(InstanceMutex());
        auto& instance = Instance();
        if (instance && instance->directory_ == dir) return instance;
        previous = instance;
    }
    // Disposed outside InstanceMutex because Dispose itself locks it at its end, and std::mutex is
    // not recursive.
    if (previous) previous->Dispose();
    std::lock_guard lock(InstanceMutex());
    // Registered once, when the first instance is made; the static's initialiser runs once even
    // under concurrent calls.
    static const bool registered = [] { return std::atexit(SaveAtExit) == 0; }();
    (void)registered;
    auto& instance = Instance();
    // Rechecked because another thread may have installed an instance for `dir` while the lock was
    // released.
    if (!instance || instance->directory_ != dir)
        instance = std::make_shared<ChunkMetadataManager>(dir);
    return instance;
}

std::shared_ptr<ChunkMetadataManager> ChunkMetadataManager::Current() {
    std::lock_guard lock(InstanceMutex());
    return Instance();
}

// Loads at once, so a new instance already holds what the directory's file stored.
ChunkMetadataManager::ChunkMetadataManager(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + platform::PathSeparator() + kFileName) {
    Load();
}

void ChunkMetadataManager::Load() {
    const auto info = platform::Stat(path_);
    // No file, or an empty one, leaves the store empty.
    if (!info.exists) return;
    try {
        const std::string text = ReadWhole(path_);
        if (text.empty()) return;
        // files_ is replaced only when the whole text parses; any throw lands in the catch below,
        // which empties it.
        files_ = Parse(text);
    } catch (const std::exception& e) {
        // A damaged file must not block every later run: keep it for inspection, start empty.
        const std::string bad = directory_ + platform::PathSeparator() + kBadFileName;
        Logger::Warn(log::kChunkMetaCorrupt, path_, e.what(), bad);
        files_.clear();
        try {
            // Renaming over the bad-file name keeps only the latest damaged copy; if that fails
            // the file is deleted so the next run starts clean, and a failed delete is ignored.
            platform::RenameReplace(path_, bad);
        } catch (const std::exception&) {
            try {
                platform::RemoveFile(path_);
            } catch (const std::exception&) {
            }
        }
    }
}

std::map<std::string, ChunkedFileMetadata> ChunkMetadataManager::Parse(const std::string& raw) {
    std::string_view text(raw);
    // A UTF-8 byte-order mark is skipped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto doc = nlohmann::json::parse(text);
    std::map<std::string, ChunkedFileMetadata> files;
    // A top-level JSON null means an empty store.
    if (doc.is_null()) return files;
    if (!doc.is_object()) throw std::runtime_error("chunks.meta: the top level is not an object");
    for (const auto& [fileName, fileValue] : doc.items()) {
        // The entry is created before its value is checked, so a null entry yields a file with no
        // parts and Created 0.
        auto& file = files[fileName];
        if (fileValue.is_null()) continue;
        if (!fileValue.is_object())
            throw std::runtime_error("chunks.meta: entry '" + fileName + "' is not an object");
        const auto created = fileValue.find("created");
        if (created != fileValue.end() && !created->is_null()) {
            // Must be an integer within int64; e.g. 9223372036854775808 parses as unsigned above
            // INT64_MAX and throws.
            if (!created->is_number_integer() ||
                (created->is_number_unsigned() && created->get<std::uint64_t>() > INT64_MAX))
                throw std::runtime_error("chunks.meta: 'created' of '" + fileName +
                                         "' is not a time stamp");
            file.Created = created->get<std::int64_t>();
        }
        const auto chunks = fileValue.find("chunks");
        if (chunks == fileValue.end() || chunks->is_null()) continue;
        if (!chunks->is_object())
            throw std::runtime_error("chunks.meta: 'chunks' of '" + fileName +
                                     "' is not an object");
        for (const auto& [partName, partValue] : chunks->items()) {
            auto record = std::make_shared<ChunkMetadata>();
            // A null part keeps a fresh record: Length 0, no tail.
            if (!partValue.is_null()) {
                if (!partValue.is_object())
                    throw std::runtime_error("chunks.meta: part '" + partName +
                                             "' is not an object");
                const auto length = partValue.find("length");
                if (length != partValue.end() && !length->is_null()) {
                    if (!length->is_number_integer())
                        throw std::runtime_error("chunks.meta: length of '" + partName +
                                                 "' is not an integer");
                    if (length->is_number_unsigned() && length->get<std::uint64_t>() > INT64_MAX)
                        throw std::runtime_error("chunks.meta: length of '" + partName +
                                                 "' is too large");
                    const auto value = length->get<std::int64_t>();
                    if (value < 0)
                        throw std::runtime_error("chunks.meta: length of '" + partName +
                                                 "' is negative");
                    record->Length = value;
                }
                const auto tail = partValue.find("tail");
                if (tail != partValue.end() && !tail->is_null()) {
                    // Accepts any non-negative integer, so a negative tail throws rather than
                    // wrapping in the uint64_t read.
                    if (!tail->is_number_unsigned() &&
                        !(tail->is_number_integer() && tail->get<std::int64_t>() >= 0))
                        throw std::runtime_error("chunks.meta: tail of '" + partName +
                                                 "' is not a digest");
                    record->Tail = tail->get<std::uint64_t>();
                }
            }
            file.Chunks[partName] = std::move(record);
        }
    }
    return files;
}

std::shared_ptr<ChunkMetadata> ChunkMetadataManager::GetOrCreateChunk(const std::string& fileName,
                                                                      const std::string& partName) {
    std::lock_guard lock(mutex_);
    // operator[] creates the file entry and the record on first call; later calls return the same
    // record, which the writer and the store then share.
    auto& slot = files_[fileName].Chunks[partName];
    if (!slot) slot = std::make_shared<ChunkMetadata>();
    return slot;
}

std::int64_t ChunkMetadataManager::CreatedOf(const std::string& fileName) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(fileName);
    // An unknown file gives 0, the same as a file saved without a stamp.
    return it == files_.end() ? 0 : it->second.Created;
}

void ChunkMetadataManager::SetCreated(const std::string& fileName, std::int64_t created) {
    std::lock_guard lock(mutex_);
    files_[fileName].Created = created;
}

void ChunkMetadataManager::ResetFile(const std::string& fileName, std::int64_t created) {
    std::lock_guard lock(mutex_);
    auto& file = files_[fileName];
    for (auto& [part, record] : file.Chunks) {
        // The epoch is bumped before clearing, so marks queued under the old epoch are no longer
        // applied to the cleared record.
        record->Epoch.fetch_add(1);
        record->Clear();
    }
    file.Created = created;
}

// Records still held by writers stay alive but are no longer saved.
void ChunkMetadataManager::RemoveFile(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    files_.erase(fileName);
}

void ChunkMetadataManager::ForEach(
    const std::function<void(const std::string&, const std::string&, std::int64_t)>& fn) const {
    // Rows are copied under the lock and `fn` runs unlocked, so it may call back into the store
    // without deadlocking.
    std::vector<std::tuple<std::string, std::string, std::int64_t>> rows;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [fileName, file] : files_)
            for (const auto& [partName, record] : file.Chunks)
                rows.emplace_back(fileName, partName, record->Length.load());
    }
    for (const auto& [f, p, l] : rows) fn(f, p, l);
}

bool ChunkMetadataManager::Empty() const {
    std::lock_guard lock(mutex_);
    return files_.empty();
}

std::string ChunkMetadataManager::ToJson() const {
    std::lock_guard lock(mutex_);
    return JsonLocked(true);
}

std::string ChunkMetadataManager::JsonLocked(bool wait) const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [fileName, file] : files_) {
        nlohmann::ordered_json chunks = nlohmann::ordered_json::object();
        for (const auto& [partName, record] : file.Chunks) {
            const auto [length, tail] = wait ? record->Snapshot() : record->SnapshotNow();
            nlohmann::ordered_json part{{"length", length}};
            // A zero tail, or any tail of an empty part, is left out and reads back as none.
            if (length > 0 && tail != 0) part["tail"] = tail;
            chunks[partName] = std::move(part);
        }
        nlohmann::ordered_json entry{{"chunks", std::move(chunks)}};
        // Created 0 is omitted; Parse then leaves the default in place.
        if (file.Created != 0) entry["created"] = file.Created;
        doc[fileName] = std::move(entry);
    }
    // Indent of 2 with ensure_ascii on: non-ASCII file and part names are written as escapes.
    return doc.dump(2, ' ', true);
}

void ChunkMetadataManager::WriteFile(const std::string& text) const {
    platform::CreateDirectories(directory_);
    // The text is staged in path_ + ".tmp" and then put in place of path_.
    platform::ReplaceFileWith(path_, std::as_bytes(std::span(text.data(), text.size())),
                              path_ + ".tmp");
}

void ChunkMetadataManager::Save() {
    // saveMutex_ spans snapshot and write, so two saves never write the file at once.
    std::lock_guard saveLock(saveMutex_);
    WriteFile(ToJson());
}

bool ChunkMetadataManager::TrySave() const noexcept {
    try {
        // Gives up at once when a save runs or the data lock is taken, and after Dispose, so it
        // never writes the cleared store over the last save.
        std::unique_lock saveLock(saveMutex_, std::try_to_lock);
        if (!saveLock) return false;
        std::string text;
        {
            std::unique_lock lock(mutex_, std::try_to_lock);
            if (!lock || disposed_) return false;
            text = JsonLocked(false);
        }
        WriteFile(text);
        return true;
    } catch (...) {
        // The temporary file may be left; chunks.meta itself is the last whole save.
        return false;
    }
}

void ChunkMetadataManager::Dispose() {
    // Saved before clearing, so the file keeps the last contents while the memory is released.
    Save();
    {
        std::lock_guard lock(mutex_);
        files_.clear();
        disposed_ = true;
    }
    std::lock_guard lock(InstanceMutex());
    // The slot is reset only while it still points at this store; a newer instance is left in
    // place.
    if (Instance().get() == this) Instance().reset();
}

void ChunkMetadataManager::Destroy() {
    // Dispose runs first, releasing the instance slot and the records; the file it just wrote is
    // then deleted.
    Dispose();
    platform::RemoveFile(path_);
}

}  // namespace veltra::download
