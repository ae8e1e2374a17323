/*
 * Keeps a Discord rich presence up to date from one background thread. Callers store the wanted
 * presence under mutex_ and set dirty_. The thread, started by Initialize, loops through Connect,
 * Handshake and Session, waiting with jittered, doubling backoff between attempts. Session sends
 * the presence whenever dirty_ is set and polls for incoming frames in between, passing pings and
 * close frames to HandleControl. ReadFrame bounds every read with socket timeouts, so the thread
 * regularly rechecks stop_. The destructor sets stop_, wakes the backoff wait and joins the
 * thread.
 */
#include "presence/discord_rpc_client.h"

#include <array>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/platform.h"
#include "presence/discord_ipc.h"

namespace veltra::presence {
namespace {

// ActivityCommand applies this cap to the details, the state and the image key.
constexpr std::size_t kMaxTextBytes = 128;

// At most `limit` bytes, never cutting a UTF-8 sequence in two.
std::string CutUtf8(const std::string& text, std::size_t limit) {
    // text[limit] is a valid index because size > limit. The loop steps back over continuation
    // bytes (10xxxxxx) so a multi-byte character is never split. For example, "aé" is 61 C3 A9;
    // with limit 2, text[2] is A9, a continuation byte, so end becomes 1 and the result is "a".
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// A string member, or "" when it is missing or of another type (Discord sends "evt": null).
std::string StringMember(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return {};
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Durations of zero or less become 1 ms, so a socket timeout is never set to 0.
int Millis(std::chrono::milliseconds d) {
    return static_cast<int>(std::max<std::int64_t>(1, d.count()));
}

}  // namespace

// Fills in the defaults: a process id of 0 becomes our own, and empty endpoint folders become
// DefaultEndpointFolders().
DiscordRpcClient::DiscordRpcClient(Options options) : options_(std::move(options)) {
    if (options_.processId == 0) options_.processId = platform::CurrentProcessId();
    if (options_.endpointFolders.empty()) options_.endpointFolders = DefaultEndpointFolders();
}

// stop_ is set under the mutex so the backoff wait's predicate sees it. notify_all cuts that wait
// short, and join returns once Run next checks stop_.
DiscordRpcClient::~DiscordRpcClient() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DiscordRpcClient::SetLogger(LogFunction logger) {
    std::lock_guard lock(mutex_);
    logger_ = std::move(logger);
}

// Without an application id, no thread is started; SetPresence and UpdateState still store their
// values. The lock and the joinable check ensure repeated calls start only one thread.
void DiscordRpcClient::Initialize() {
    if (options_.applicationId.empty()) {
        Debug("Discord: no application id, rich presence stays off");
        return;
    }
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void DiscordRpcClient::SetPresence(RichPresence presence) {
    std::lock_guard lock(mutex_);
    presence_ = std::move(presence);
    // Session copies presence_ only when it sends. Several updates made between two sends
    // therefore collapse into one command carrying the newest presence.
    dirty_ = true;
}

void DiscordRpcClient::UpdateState(std::string state) {
    std::lock_guard lock(mutex_);
    // With no presence yet, this creates one that has only this state, with empty texts and no
    // timestamp.
    if (!presence_) presence_.emplace();
    presence_->state = std::move(state);
    dirty_ = true;
}

std::optional<RichPresence> DiscordRpcClient::CurrentPresence() const {
    std::lock_guard lock(mutex_);
    return presence_;
}

// nlohmann's default object keeps its keys sorted, so "123" gives {"client_id":"123","v":1}.
std::string DiscordRpcClient::HandshakeMessage(const std::string& applicationId) {
    return nlohmann::json{{"v", 1}, {"client_id", applicationId}}.dump();
}

std::string DiscordRpcClient::ActivityCommand(const RichPresence& presence, std::int64_t processId,
                                              const std::string& nonce) {
    nlohmann::json activity = nlohmann::json::object();
    // Discord refuses empty texts: leave them out.
    if (!presence.details.empty()) activity["details"] = CutUtf8(presence.details, kMaxTextBytes);
    if (!presence.state.empty()) activity["state"] = CutUtf8(presence.state, kMaxTextBytes);
    // Only a positive start is sent; 0 means no timestamps member at all.
    if (presence.startTimestamp > 0) activity["timestamps"] = {{"start", presence.startTimestamp}};
    if (!presence.largeImageKey.empty())
        activity["assets"] = {{"large_image", CutUtf8(presence.largeImageKey, kMaxTextBytes)}};
    // Session builds the nonce from the process id and a counter, so each command carries a
    // distinct value.
    const nlohmann::json command = {
        {"cmd", "SET_ACTIVITY"},
        {"args", {{"pid", processId}, {"activity", activity}}},
        {"nonce", nonce},
    };
    // Names that are not valid UTF-8 must not stop the presence: replace such bytes.
    return command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// stop_ is a plain bool shared with the destructor, so it is read under the mutex.
bool DiscordRpcClient::Stopping() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

// The logger is copied under the lock and called outside it. A logger that is slow, or that calls
// SetLogger, therefore cannot block or deadlock other users of mutex_.
void DiscordRpcClient::Debug(const std::string& line) const {
    LogFunction logger;
    {
        std::lock_guard lock(mutex_);
        logger = logger_;
    }
    if (logger) logger(line);
}

void DiscordRpcClient::Run() {
    // Seeding from the clock makes the jitter differ between runs.
    std::minstd_rand jitter(static_cast<unsigned>(platform::NowUtc()));
    auto backoff = options_.initialBackoff;
    while (!Stopping()) {
        platform::LocalSocket socket;
        if (Connect(socket)) {
            if (Handshake(socket)) {
                // ready_ is atomic so IsReady can read it without the mutex. It is true only
                // between READY and the end of the session.
                ready_ = true;
                const auto since = std::chrono::steady_clock::now();
                Debug("Discord: connected");
                Session(socket);
                ready_ = false;
                Debug("Discord: connection lost");
                // Only a session lasting at least stableAfter resets the backoff. A Discord that
                // drops right after READY keeps the growing wait.
                if (std::chrono::steady_clock::now() - since >= options_.stableAfter)
                    backoff = options_.initialBackoff;
            }
            socket.Close();
        }
        // Wait with jitter (75% to 125%), then try again with a longer wait next time.
        const auto wait = std::chrono::milliseconds(
            backoff.count() * static_cast<std::int64_t>(75 + jitter() % 51) / 100);
        // From 500 ms, the wait lies between 375 and 625 ms because jitter() % 51 is 0 to 50. The
        // backoff then goes 1 s, 2 s, … 32 s, and the next doubling, 64 s, is capped to 60 s.
        backoff = std::min(options_.maxBackoff, backoff * 2);
        std::unique_lock lock(mutex_);
        // The predicate is checked before waiting as well, so a stop signalled just before this
        // point is not missed.
        wake_.wait_for(lock, wait, [this] { return stop_; });
    }
}

// Tries the candidates in order; the first that connects and belongs to our user wins. An OsError
// on one path is logged and the next path is tried.
bool DiscordRpcClient::Connect(platform::LocalSocket& socket) {
    for (const auto& path : EndpointCandidates(options_.endpointFolders)) {
        try {
            if (socket.Connect(path)) {
                // Another user's program listening under Discord's name would read our presence
                // and could feed us frames: only our own user's Discord is spoken to.
                if (!socket.PeerIsCurrentUser()) {
                    Debug("Discord: " + path + " belongs to another user; skipped");
                    socket.Close();
                    continue;
                }
                // The same limit for reads and writes keeps a stalled peer from blocking the
                // handshake write indefinitely.
                socket.SetTimeouts(Millis(options_.ioTimeout), Millis(options_.ioTimeout));
                Debug("Discord: connected to " + path);
                return true;
            }
        } catch (const platform::OsError& e) {
            Debug(std::string("Discord: ") + e.what());
        }
    }
    Debug("Discord: no endpoint answers");
    return false;
}

// A failed handshake write ends the attempt at once. Reads then run in pollInterval slices until
// ioTimeout has passed, and only a DISPATCH READY counts as success.
bool DiscordRpcClient::Handshake(platform::LocalSocket& socket) {
    try {
        socket.Write(EncodeFrame(Opcode::Handshake, HandshakeMessage(options_.applicationId)));
    } catch (const platform::OsError& e) {
        Debug(std::string("Discord: handshake failed: ") + e.what());
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.ioTimeout;
    Frame frame;
    while (!Stopping() && std::chrono::steady_clock::now() < deadline) {
        const auto outcome = ReadFrame(socket, frame, options_.pollInterval);
        if (outcome == ReadOutcome::Broken) return false;
        if (outcome == ReadOutcome::Nothing) continue;
        if (frame.opcode == static_cast<std::uint32_t>(Opcode::Frame)) {
            // Parsing without exceptions turns bad JSON into a discarded value. StringMember then
            // returns "" for it, so malformed frames are skipped rather than thrown.
            const auto message = nlohmann::json::parse(frame.payload, nullptr, false);
            if (StringMember(message, "cmd") == "DISPATCH" &&
                StringMember(message, "evt") == "READY")
                return true;
            continue;
        }
        if (frame.opcode == static_cast<std::uint32_t>(Opcode::Close)) {
            Debug("Discord: handshake refused: " + frame.payload);
            return false;
        }
        // Pings are answered during the handshake as well. Any other unknown opcode is ignored.
        if (!HandleControl(socket, frame)) return false;
    }
    Debug("Discord: no answer to the handshake");
    return false;
}

void DiscordRpcClient::Session(platform::LocalSocket& socket) {
    {
        // A new connection shows nothing until told: send the current presence again.
        std::lock_guard lock(mutex_);
        // Marks the presence dirty only if one exists, so nothing is sent before the first
        // SetPresence or UpdateState.
        dirty_ = presence_.has_value();
    }
    Frame frame;
    for (;;) {
        std::optional<RichPresence> toSend;
        std::string nonce;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            if (dirty_ && presence_) {
                toSend = presence_;
                dirty_ = false;
                // With process id 4242, the third send gets the nonce "4242-3". nonce_ only grows
                // under the mutex.
                nonce = std::to_string(options_.processId) + "-" + std::to_string(++nonce_);
            }
        }
        if (toSend) {
            try {
                socket.Write(EncodeFrame(Opcode::Frame,
                                         ActivityCommand(*toSend, options_.processId, nonce)));
            } catch (const platform::OsError& e) {
                Debug(std::string("Discord: sending the presence failed: ") + e.what());
                std::lock_guard lock(mutex_);
                // Setting dirty_ again means the same presence is sent again on the next
                // connection.
                dirty_ = true;
                return;
            }
        }
        // The first byte is awaited for at most pollInterval, so stop_ and dirty_ are rechecked at
        // least that often while the peer is quiet.
        const auto outcome = ReadFrame(socket, frame, options_.pollInterval);
        if (outcome == ReadOutcome::Broken) return;
        if (outcome == ReadOutcome::Nothing) continue;
        if (frame.opcode == static_cast<std::uint32_t>(Opcode::Frame)) {
            const auto message = nlohmann::json::parse(frame.payload, nullptr, false);
            // Error events are only logged; the connection stays open.
            if (StringMember(message, "evt") == "ERROR") Debug("Discord: error " + frame.payload);
            continue;
        }
        if (!HandleControl(socket, frame)) return;
    }
}

// A ping's payload is echoed unchanged in the pong.
bool DiscordRpcClient::HandleControl(platform::LocalSocket& socket, const Frame& frame) {
    switch (static_cast<Opcode>(frame.opcode)) {
        case Opcode::Ping:
            try {
                socket.Write(EncodeFrame(Opcode::Pong, frame.payload));
            } catch (const platform::OsError& e) {
                Debug(std::string("Discord: answering a ping failed: ") + e.what());
                return false;
            }
            return true;
        case Opcode::Close:
            Debug("Discord: closed by the client: " + frame.payload);
            return false;
        default:
            return true;  // pongs and anything unknown need no answer
    }
}

DiscordRpcClient::ReadOutcome DiscordRpcClient::ReadFrame(platform::LocalSocket& socket,
                                                          Frame& frame,
                                                          std::chrono::milliseconds firstWait) {
    // The first byte may take `firstWait`; once a frame has started, the whole rest must follow
    // within the I/O timeout (a peer trickling a byte now and then must not hold the thread,
    // and with it the launcher's exit), and a stop ends the wait.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Waits up to firstWait only for the first header byte. Every later byte, of the header or the
    // payload, counts against one shared deadline, and stop_ is checked before each of those
    // reads.
    auto readExact = [&](std::span<std::byte> buffer, bool first) -> ReadOutcome {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const bool waitingForFirst = first && done == 0;
            auto wait = firstWait;
            if (!waitingForFirst) {
                if (Stopping()) return ReadOutcome::Broken;
                // The deadline is captured by reference and set only once per call. The rest of
                // the header and the whole payload therefore share a single ioTimeout budget.
                if (!deadline) deadline = std::chrono::steady_clock::now() + options_.ioTimeout;
                wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                if (wait.count() <= 0) {
                    Debug("Discord: a frame did not arrive in time, dropping the connection");
                    return ReadOutcome::Broken;
                }
            }
            // The read timeout is reset before each read to the time left. With ioTimeout 5000 ms
            // and 4200 ms already spent, the next read may take at most 800 ms.
            socket.SetTimeouts(Millis(wait), Millis(options_.ioTimeout));
            std::optional<std::size_t> n;
            try {
                n = socket.Read(buffer.subspan(done));
            } catch (const platform::OsError& e) {
                Debug(std::string("Discord: ") + e.what());
                return ReadOutcome::Broken;
            }
            // An empty result is a timeout. Before any byte it means no frame (Nothing); in the
            // middle of a frame it breaks the connection. Zero bytes means the peer closed the
            // connection.
            if (!n) return waitingForFirst ? ReadOutcome::Nothing : ReadOutcome::Broken;
            if (*n == 0) return ReadOutcome::Broken;
            done += *n;
        }
        return ReadOutcome::Frame;
    };
    std::array<std::byte, kFrameHeaderSize> header{};
    if (const auto r = readExact(header, true); r != ReadOutcome::Frame) return r;
    const FrameHeader h = DecodeFrameHeader(header);
    // The length is checked before the buffer is allocated, so a header can never make it larger
    // than 64 KiB.
    if (h.length > kMaxFramePayload) {
        Debug("Discord: oversized frame, dropping the connection");
        return ReadOutcome::Broken;
    }
    std::vector<std::byte> payload(h.length);
    // A zero-length payload skips the read loop and succeeds with an empty string.
    if (const auto r = readExact(payload, false); r != ReadOutcome::Frame) return r;
    frame.opcode = h.opcode;
    frame.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
    return ReadOutcome::Frame;
}

}  // namespace veltra::presence
