#pragma once
// The one account of a run's progress: the transfer loop, validation and hashing write into it,
// and the window, the CLI and tests read consistent snapshots of it. Thread-safe.
//
// Bytes are counted per file (a file that comes in parts sums its parts). Bytes a file already
// held when its transfer began (a resume) count as done but not as speed. The speed is taken over
// a moving window of the clock, which is injectable, so tests drive it without waiting. While
// nothing moves the time left is empty rather than climbing: the reader says "retrying" or
// "waiting" instead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace veltra::download {

enum class FileStage { Queued, Transferring, Retrying, Verifying, Done, Failed };

struct FileProgress {
    std::string path;  // as the player reads it: folder and name, "/"-separated
    FileStage stage = FileStage::Queued;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // The attempt under way and the policy's number of attempts (1 and m on a first attempt);
    // for a file in parts, the part furthest into its attempts.
    int attempt = 0;
    int attempts = 0;
};

enum class RunPhase { Idle, Validating, Downloading, Verifying, Repairing, Done, Failed };

struct ProgressSnapshot {
    RunPhase phase = RunPhase::Idle;
    std::uint64_t bytesDone = 0;
    std::uint64_t bytesTotal = 0;
    double bytesPerSecond = 0;
    // Empty while nothing moves: no file transferring (each one waits to retry), the rate limit
    // holds requests back, or no byte arrived for a while (a stalled server).
    std::optional<std::chrono::seconds> timeLeft;
    // The earliest started file that is transferring (else the earliest active one); empty when
    // no file is active.
    std::string currentFile;
    // The attempt a retrying transfer is on, of how many; 0 and 0 when none is retrying.
    int retryAttempt = 0;
    int retryAttempts = 0;
    std::size_t filesDone = 0;
    std::size_t filesTotal = 0;
    // The service's reset time while requests wait for the rate limit.
    std::optional<std::chrono::system_clock::time_point> waitingForRateLimitUntil;
    // Another launcher (a window or `veltra update`) is updating this game folder: the download
    // waits until it has finished.
    bool waitingForOtherLauncher = false;
    // Files being transferred, retried or verified, in the order they started.
    std::vector<FileProgress> active;
};

class ProgressTracker {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // The span the speed is measured over.
        std::chrono::milliseconds speedWindow{5'000};
        // No bytes for this long: nothing moves, the time left is empty and the speed 0.
        std::chrono::milliseconds stalledAfter{3'000};
    };

    // `clock` defaults to std::chrono::steady_clock.
    explicit ProgressTracker(Clock clock = {});
    ProgressTracker(Clock clock, Options options);
    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;

    ProgressSnapshot Snapshot() const;

    // Starts a phase from nothing: every file and count is forgotten.
    void Begin(RunPhase phase, std::uint64_t bytesTotal = 0, std::size_t filesTotal = 0);
    // Changes the phase, keeping the files and counts (Done and Failed end a run).
    void SetPhase(RunPhase phase);
    // Adds to the totals of the running phase (a file found while it runs).
    void AddTotals(std::uint64_t bytes, std::size_t files);
    // A file that the phase will work on; `total` is its size.
    void FileQueued(const std::string& path, std::uint64_t total);
    // `unit` of `path` (the asset or part being transferred, or the file itself) now holds
    // `held` bytes. The first report of a unit is what it held already, not speed; a report
    // below the last one is a transfer that started over.
    void Bytes(const std::string& path, const std::string& unit, std::uint64_t held);
    // `unit` failed an attempt and waits to make attempt `attempt` of `attempts`.
    void Retrying(const std::string& path, const std::string& unit, int attempt, int attempts);
    // `unit` begins attempt `attempt` of `attempts`; a retrying file is moving again once its
    // first bytes arrive.
    void Attempt(const std::string& path, const std::string& unit, int attempt, int attempts);
    void FileVerifying(const std::string& path);
    // The file is complete (its bytes count in full) or given up (its bytes stay counted: they
    // are kept for the next run). Either way it leaves the active list.
    void FileDone(const std::string& path);
    void FileFailed(const std::string& path);
    // Work that needs no record of its own: `files` files and `bytes` bytes checked (validation).
    void Counted(std::size_t files, std::uint64_t bytes);
    // Requests wait for the rate limit until `until`; nullopt: they go again.
    void RateLimitWait(std::optional<std::chrono::system_clock::time_point> until);
    // The download waits for another launcher to finish with the game folder (true), or goes.
    void OtherLauncherWait(bool waiting);

private:
    struct Unit {
        std::uint64_t held = 0;
        int attempt = 0;
        int attempts = 0;
        bool retrying = false;
        bool reported = false;  // its first count (what it held already) is in
    };
    struct File {
        FileProgress progress;
        std::map<std::string, Unit> units;
        std::uint64_t order = 0;  // when it became active; 0 while queued
    };
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t moved;
    };

    // Everything below runs under mutex_.
    File& FileAt(const std::string& path);
    void Moved(std::uint64_t bytes);
    // Stage and attempt from the units, and the file's place in the active list.
    void Derive(const std::string& path, File& file);
    void Finish(const std::string& path, bool done);

    Clock clock_;
    Options options_;
    mutable std::mutex mutex_;
    RunPhase phase_ = RunPhase::Idle;
    std::uint64_t bytesTotal_ = 0;
    std::size_t filesTotal_ = 0;
    std::size_t filesDone_ = 0;
    std::uint64_t bytesDone_ = 0;        // of every file, finished or not, and Counted work
    std::map<std::string, File> files_;  // queued and active files
    std::map<std::uint64_t, std::string> active_;  // by order
    std::uint64_t nextOrder_ = 1;
    std::uint64_t moved_ = 0;  // bytes that arrived (or were hashed) in this phase
    std::deque<Sample> samples_;
    std::optional<std::chrono::steady_clock::time_point> lastMove_;
    std::optional<std::chrono::system_clock::time_point> rateLimitUntil_;
    bool otherLauncher_ = false;
};

const char* RunPhaseName(RunPhase phase);
const char* FileStageName(FileStage stage);

}  // namespace veltra::download
