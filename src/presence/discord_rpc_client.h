#pragma once
// Our client for the Discord desktop client's rich presence over its local channel. A background
// thread finds the endpoint, shakes hands, keeps the connection (answering pings, reconnecting
// with backoff) and sends the newest presence. No call made from outside ever waits for Discord.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::platform {
class LocalSocket;
}

namespace veltra::presence {

struct RichPresence {
    std::string details;
    std::string state;
    std::string largeImageKey;
    std::int64_t startTimestamp = 0;  // Unix seconds; 0 for none
    bool operator==(const RichPresence&) const = default;
};

class DiscordRpcClient {
public:
    using LogFunction = std::function<void(const std::string&)>;

    struct Options {
        std::string applicationId;                 // decimal client id; empty: never connects
        std::vector<std::string> endpointFolders;  // empty: DefaultEndpointFolders()
        std::chrono::milliseconds initialBackoff{500};
        std::chrono::milliseconds maxBackoff{60'000};
        // A connection that lasted this long resets the wait before the next attempt; one that
        // drops sooner (a Discord that closes right after READY) keeps backing off.
        std::chrono::milliseconds stableAfter{30'000};
        std::chrono::milliseconds ioTimeout{5'000};   // handshake answer, a frame's rest, a write
        std::chrono::milliseconds pollInterval{100};  // how often the thread looks for new presence
        std::int64_t processId = 0;                   // 0: our own
    };

    explicit DiscordRpcClient(Options options);
    // Stops the background thread; the connection ends with it.
    ~DiscordRpcClient();
    DiscordRpcClient(const DiscordRpcClient&) = delete;
    DiscordRpcClient& operator=(const DiscordRpcClient&) = delete;

    // Receives the client's diagnostic lines (connection attempts, refusals, errors).
    void SetLogger(LogFunction logger);
    // Starts the background thread and returns at once. Does nothing without an application id.
    void Initialize();
    // Makes `presence` the current one; it is sent as soon as a connection is ready.
    void SetPresence(RichPresence presence);
    // Replaces only the state of the current presence (a presence of just that state when none).
    void UpdateState(std::string state);

    std::optional<RichPresence> CurrentPresence() const;
    // True while a connection has been accepted by Discord (after READY).
    bool IsReady() const noexcept { return ready_.load(); }

    // The SET_ACTIVITY command for `presence`: empty texts left out, texts cut to 128 bytes.
    static std::string ActivityCommand(const RichPresence& presence, std::int64_t processId,
                                       const std::string& nonce);
    static std::string HandshakeMessage(const std::string& applicationId);

private:
    enum class ReadOutcome { Frame, Nothing, Broken };
    struct Frame {
        std::uint32_t opcode = 0;
        std::string payload;
    };

    void Run();
    bool Connect(platform::LocalSocket& socket);
    bool Handshake(platform::LocalSocket& socket);
    void Session(platform::LocalSocket& socket);
    ReadOutcome ReadFrame(platform::LocalSocket& socket, Frame& frame,
                          std::chrono::milliseconds firstWait);
    // Answers a ping; false when the connection is to be dropped (close frame or failed write).
    bool HandleControl(platform::LocalSocket& socket, const Frame& frame);
    bool Stopping() const;
    void Debug(const std::string& line) const;

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::optional<RichPresence> presence_;
    bool dirty_ = false;  // presence_ changed since it was last sent
    LogFunction logger_;
    std::atomic<bool> ready_{false};
    std::uint64_t nonce_ = 0;
    std::thread thread_;
};

}  // namespace veltra::presence
