#pragma once
// Progress of the parts of chunked files, kept across runs in "chunks.meta".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace veltra::download {

// Progress of one part: bytes of it that are durably in the target file.
struct ChunkMetadata {
    std::atomic<std::int64_t> Length{0};
    // Bumped when the part starts over, so late acknowledgements of older bytes are ignored.
    std::atomic<std::uint64_t> Epoch{0};
    // XXH3-64 of the part's last 64 KiB below Length as written ("tail"; 0: not known). A resume
    // checks it against the file, so bytes that are not the ones written are never built on.
    std::atomic<std::uint64_t> Tail{0};

    // Length and Tail change and are read together.
    void Advance(std::int64_t length, std::uint64_t tail) {
        std::lock_guard lock(pairMutex_);
        Tail = tail;
        Length = length;
    }
    void Clear() { Advance(0, 0); }
    std::pair<std::int64_t, std::uint64_t> Snapshot() const {
        std::lock_guard lock(pairMutex_);
        return {Length.load(), Tail.load()};
    }
    // Snapshot without waiting, for the fatal path: when the pair is being changed right now, the
    // two values are read on their own and may not belong together (a resume then finds the tail
    // wrong and starts the part over: bytes lost, none trusted wrongly).
    std::pair<std::int64_t, std::uint64_t> SnapshotNow() const noexcept {
        std::unique_lock lock(pairMutex_, std::try_to_lock);
        return {Length.load(), Tail.load()};
    }

private:
    mutable std::mutex pairMutex_;
};

// The parts of one chunked file, by part asset name.
struct ChunkedFileMetadata {
    std::map<std::string, std::shared_ptr<ChunkMetadata>> Chunks;
    // Upload time of the release the lengths were stored for ("created"; 0: not recorded).
    std::int64_t Created = 0;
};

class ChunkMetadataManager {
public:
    static constexpr const char* kFileName = "chunks.meta";
    static constexpr const char* kBadFileName = "chunks.meta.bad";

    // The store in `directory` (the launcher folder by default); loads "chunks.meta" when no
    // store is live. A live store for another directory is disposed first.
    static std::shared_ptr<ChunkMetadataManager> GetInstance(const std::string& directory = {});
    // The live store, or null.
    static std::shared_ptr<ChunkMetadataManager> Current();

    // Loads "chunks.meta" from `directory`. An unreadable or corrupt file is kept aside as
    // "chunks.meta.bad" with a warning, and the store starts empty.
    explicit ChunkMetadataManager(std::string directory);

    // The live record of a part, created with Length 0 when absent.
    std::shared_ptr<ChunkMetadata> GetOrCreateChunk(const std::string& fileName,
                                                    const std::string& partName);
    // The upload time the file's lengths were stored for; 0 when not recorded or no such file.
    std::int64_t CreatedOf(const std::string& fileName) const;
    // Records the upload time the file's lengths belong to.
    void SetCreated(const std::string& fileName, std::int64_t created);
    // Every part of the file starts over (length 0; acknowledgements of older blocks are ignored)
    // for the release uploaded at `created`.
    void ResetFile(const std::string& fileName, std::int64_t created);
    // Forgets the file: nothing of it is stored any more.
    void RemoveFile(const std::string& fileName);
    // Every stored (file, part, length), for the run's first progress reports.
    void ForEach(
        const std::function<void(const std::string&, const std::string&, std::int64_t)>& fn) const;
    bool Empty() const;

    // Writes the map to "chunks.meta" through a temporary file and a rename, so a crash leaves
    // either the old or the new content.
    void Save();
    // Save for the fatal path, from a thread that may have failed while holding one of the
    // store's locks: takes no lock it would have to wait for and throws nothing. False (nothing
    // written) when a lock was taken, the store was disposed or the write failed; the file on
    // disk is then the last save, whole.
    bool TrySave() const noexcept;
    // Saves, empties the map and, when this is the live store, clears the live reference.
    void Dispose();
    // Dispose, then deletes "chunks.meta".
    void Destroy();

    const std::string& FilePath() const noexcept { return path_; }

    // The map as the file's JSON text, and the reverse (throws on malformed text).
    std::string ToJson() const;
    static std::map<std::string, ChunkedFileMetadata> Parse(const std::string& text);

private:
    void Load();
    // The file's text; `mutex_` is held by the caller. `wait`: each part's pair is read under its
    // lock, otherwise without waiting (SnapshotNow).
    std::string JsonLocked(bool wait) const;
    // Writes `text` through a temporary file and a rename.
    void WriteFile(const std::string& text) const;

    std::string directory_;
    std::string path_;
    mutable std::mutex mutex_;
    mutable std::mutex saveMutex_;
    std::map<std::string, ChunkedFileMetadata> files_;
    bool disposed_ = false;  // under mutex_
};

}  // namespace veltra::download
