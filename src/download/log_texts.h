#pragma once
// Every line the engine writes to the log, in one place.

namespace veltra::download::log {

// Validation
inline constexpr const char* kValidateCountZero = "Validate data count is 0. Something strange.";
inline constexpr const char* kCalculatingHash = "Calculating hash for file [{0}]";
inline constexpr const char* kCalculatingHashes = "Calculating hashes for chunked file [{0}]";
inline constexpr const char* kHashMismatch =
    "Hash of downloaded file doesn't match with cached hash: ";
inline constexpr const char* kUnsafeEntry =
    "Index entry refused, its path leaves the game folder: {0}";
inline constexpr const char* kNoAsset = "Index entry has no asset in the release: {0}";
inline constexpr const char* kNoHashList = "Index entry of a chunked file has no hash_list: {0}";
inline constexpr const char* kBadEntry =
    "Index entry cannot be used (no name, or a hash_list that does not list one digest per part): "
    "[{0}] {1}";
inline constexpr const char* kDuplicatePath =
    "Index entry lists a file already listed; it is skipped: [{0}] {1}";

// SHA-256 of the streamed bytes
inline constexpr const char* kUnverifiedAsset =
    "No SHA-256 is known for {0}: its bytes are checked by the index's window digests only.";
inline constexpr const char* kDigestMismatch = "SHA-256 of {0} is {1}, the release says {2}";

inline constexpr const char* kRestamped =
    "File holds the release's bytes under an older upload time; stamped anew: {0}";
inline constexpr const char* kFullCheckDiffers = "Full check: {0} differs from the release ({1})";
inline constexpr const char* kFullCheckPartDiffers =
    "Full check: part {0} of {1} (bytes {2} to {3}) differs from the release";
inline constexpr const char* kFullCheckDone =
    "Full check of {0} files: {1} differ, {2} bytes hashed.";

// Range probe
inline constexpr const char* kNoBytesRange =
    "Response header doesn't contain bytes value. File: {0}";
inline constexpr const char* kNoContentLength = "Content length value is empty. File: {0}";
inline constexpr const char* kInvalidRange =
    "Invalid Range values. Position: [{0}], Content length: [{1}]. Skipping Range. File: {2}";

// Whole-file download
inline constexpr const char* kNewFile = "New file download initialization: {0}";
inline constexpr const char* kTryingRange = "Trying to download with range request: {0}";
inline constexpr const char* kRangeNotSupportedFile =
    "Range request not supported. Starting again: {0}";
inline constexpr const char* kFileUpdated = "File was updated. Deleting it for redownload: {0}";
inline constexpr const char* kFileStarted = "File download started: {0}";
inline constexpr const char* kRangeIgnored =
    "Range request was not honoured. Starting again from the first byte: {0}";

// Chunked-file download
inline constexpr const char* kChunkValid = "File chunk is already downloaded and valid: {0}";
inline constexpr const char* kChunkedUpdated = "Chunked file was updated. Redownloading part: {0}";
// The bytes below a stored length are not the ones written (another file, or damage): start over.
inline constexpr const char* kPartNotAsStored =
    "Stored progress does not match the file. Redownloading part: {0}";
// The partial file was written after its last stamp (the launcher ended between a write and the
// stamp): the store names this release, so its stored lengths are checked by their tails.
inline constexpr const char* kWrittenAfterStamp =
    "Partial file was written after its last stamp; resuming from the stored progress: {0}";
inline constexpr const char* kNewPart = "New chunked file part download initialization: {0}";
inline constexpr const char* kRangeNotSupportedPart =
    "Range request not supported. Redownloading chunk: {0}";
inline constexpr const char* kPartStarted = "File part download started: {0}";
inline constexpr const char* kPartDone = "File part downloaded successfully: {0}";

// The web address of an asset was refused where its API address answered (a private
// repository): assets come through the API address from now on.
inline constexpr const char* kWebAddressRefused =
    "The asset's web address was refused ({0}); assets are downloaded through the API.";

// A transfer that gave up; its bytes stay for the next run.
inline constexpr const char* kTransferGivenUp =
    "Download of {0} given up for now, received bytes are kept: {1}";
// Either transfer, after a failed attempt (finished text, not a format)
inline constexpr const char* kAttemptErrorHead = "Error file during download. Exception: ";

// The game folder's lock
inline constexpr const char* kFolderBusy = "Another launcher is updating this game folder.";
inline constexpr const char* kFolderBusyWaiting =
    "Another launcher is updating this game folder; waiting until it has finished.";
inline constexpr const char* kFolderFree = "The other launcher has finished; the download goes on.";

// Download run
inline constexpr const char* kNotEnoughSpace =
    "Not enough free disk space for the download: {0} bytes needed, {1} bytes free.";
inline constexpr const char* kRunFailed = "Download failed: {0}";
inline constexpr const char* kStoreNotSaved = "Stored progress could not be saved yet: {0}";
inline constexpr const char* kRunStopped =
    "Download stopped; partial files are kept for the next start.";

// Chunk metadata store
inline constexpr const char* kChunkMetaCorrupt =
    "Download progress file {0} is unreadable ({1}); it is kept as {2} and downloads start afresh.";

}  // namespace veltra::download::log
