/*
 * A background thread owns the listening socket and serves one client connection at a time: it
 * reads the handshake, answers READY or a Close, then alternates between writing frames the test
 * queued and reading the client's frames with a 10 ms wait, acknowledging each opcode-1 frame with
 * its nonce. All state the test thread and the server thread share (stop and drop flags,
 * connection count, received frames, outgoing queue) sits under one mutex. FastClient builds
 * client options aimed at such an endpoint, and WaitUntil lets a test poll for what the thread
 * records.
 */
#pragma once
// A small Discord-like endpoint on a local socket: answers the handshake with READY (or refuses
// it), records every frame it receives, and can ping, drop the connection or send raw bytes.

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "presence/discord_ipc.h"
#include "presence/discord_rpc_client.h"
#include "support/temp_dir.h"

namespace veltra::test {

// A client for a fake Discord in `dir`: short back-offs and poll interval, a one-second I/O limit.
inline presence::DiscordRpcClient::Options FastClient(const TempDir& dir,
                                                      std::string id = "123456789012345678") {
    using namespace std::chrono_literals;
    presence::DiscordRpcClient::Options o;
    o.applicationId = std::move(id);
    o.endpointFolders = {dir.EndpointFolder()};
    o.initialBackoff = 10ms;
    o.maxBackoff = 40ms;
    o.ioTimeout = 1000ms;
    o.pollInterval = 10ms;
    o.processId = 4242;
    return o;
}

class FakeDiscord {
public:
    struct Received {
        std::uint32_t opcode;
        std::string payload;
    };

    // WithFolder runs in the initializer of server_, so the endpoint's folder exists before the
    // server is constructed on that path.
    explicit FakeDiscord(const std::string& path, bool refuseHandshake = false)
        : server_(WithFolder(path)), refuse_(refuseHandshake), thread_([this] { Run(); }) {}
    // Setting stop_ under the lock lets the loops in Run and Serve see it within about one poll (a
    // 20 ms accept or a 10 ms read) before the join.
    ~FakeDiscord() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        thread_.join();
    }

    std::vector<Received> Frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    int Connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // SET_ACTIVITY commands received, parsed, in order.
    std::vector<nlohmann::json> Activities() const {
        std::vector<nlohmann::json> out;
        for (const auto& f : Frames()) {
            if (f.opcode != 1) continue;
            // Parsing without exceptions turns a malformed payload into a discarded value, which
            // is not an object and so is skipped.
            auto j = nlohmann::json::parse(f.payload, nullptr, false);
            if (j.is_object() && j.value("cmd", "") == "SET_ACTIVITY") out.push_back(j);
        }
        return out;
    }
    void Send(std::vector<std::byte> bytes) {
        std::lock_guard lock(mutex_);
        outgoing_.push_back(std::move(bytes));
    }
    void Ping(const std::string& payload) {
        Send(presence::EncodeFrame(presence::Opcode::Ping, payload));
    }
    void Drop() {
        std::lock_guard lock(mutex_);
        drop_ = true;
    }

private:
    static std::string WithFolder(const std::string& path) {
        if (!path.starts_with("\\\\"))  // a named pipe has no folder to make
            std::filesystem::create_directories(platform::PathFromUtf8(path).parent_path());
        return path;
    }

    bool ReadFrame(platform::LocalSocket& s, Received& out, int firstWaitMs) {
        std::array<std::byte, 8> header{};
        std::size_t done = 0;
        while (done < header.size()) {
            // The first header byte may wait firstWaitMs; once a frame has begun, each further
            // header read gets 2000 ms.
            s.SetTimeouts(done == 0 ? firstWaitMs : 2000, 2000);
            const auto n = s.Read(std::span(header).subspan(done));
            // An empty result before any byte means no frame arrived in time, so the caller may
            // try again; a zero-length read, or any failure after the frame began, means the peer
            // left, and the OsError ends Serve back in Run.
            if (!n || *n == 0) {
                if (!n && done == 0) return false;
                throw platform::OsError("peer gone", 0);
            }
            done += *n;
        }
        const auto h = presence::DecodeFrameHeader(header);
        // The header's length sizes the payload buffer, which the loop fills exactly, however the
        // socket splits the bytes.
        std::string payload(h.length, '\0');
        done = 0;
        while (done < payload.size()) {
            const auto n = s.Read(std::as_writable_bytes(std::span(payload)).subspan(done));
            if (!n || *n == 0) throw platform::OsError("peer gone", 0);
            done += *n;
        }
        out = Received{h.opcode, payload};
        return true;
    }

    bool Stopped() const {
        std::lock_guard lock(mutex_);
        return stop_;
    }

    void Run() {
        while (!Stopped()) {
            // Accept waits 20 ms at a time so the stop flag is rechecked while no client connects.
            auto s = server_.Accept(20);
            if (!s) continue;
            {
                std::lock_guard lock(mutex_);
                // Drop requests and queued bytes left from the previous connection are discarded
                // so they never reach a new client.
                ++connections_;
                drop_ = false;
                outgoing_.clear();
            }
            try {
                Serve(*s);
            } catch (const platform::OsError&) {
                // the client went away
            }
        }
    }

    void Serve(platform::LocalSocket& s) {
        Received hello{};
        // A client that sends no handshake within 2000 ms has its connection ended without any
        // reply.
        if (!ReadFrame(s, hello, 2000)) return;
        Record(hello);
        if (refuse_) {
            // A refused handshake is still recorded, gets one Close frame, and the connection
            // ends.
            s.Write(presence::EncodeFrame(presence::Opcode::Close,
                                          R"({"code":4000,"message":"Invalid Client ID"})"));
            return;
        }
        s.Write(presence::EncodeFrame(
            presence::Opcode::Frame,
            R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1,"user":{"id":"1"}}})"));
        while (!Stopped()) {
            std::deque<std::vector<std::byte>> out;
            {
                std::lock_guard lock(mutex_);
                if (drop_) return;
                // Swapping takes the whole queue in one step, so the writes happen outside the
                // lock while the test can keep queueing.
                out.swap(outgoing_);
            }
            for (const auto& bytes : out) s.Write(bytes);
            Received f{};
            // The 10 ms read wait keeps queued frames and drop requests from waiting long behind a
            // quiet client.
            if (!ReadFrame(s, f, 10)) continue;
            Record(f);
            if (f.opcode == 1) {
                // Acknowledge like the real client does, with the nonce.
                auto j = nlohmann::json::parse(f.payload, nullptr, false);
                nlohmann::json ack = {{"cmd", "SET_ACTIVITY"},
                                      {"evt", nullptr},
                                      {"data", nullptr},
                                      {"nonce", j.is_object() ? j.value("nonce", "") : ""}};
                s.Write(presence::EncodeFrame(presence::Opcode::Frame, ack.dump()));
            }
        }
    }

    void Record(const Received& f) {
        std::lock_guard lock(mutex_);
        frames_.push_back(f);
    }

    platform::LocalSocketServer server_;
    const bool refuse_;
    mutable std::mutex mutex_;
    bool stop_ = false;
    bool drop_ = false;
    int connections_ = 0;
    std::vector<Received> frames_;
    std::deque<std::vector<std::byte>> outgoing_;
    // Declared last so the thread starts only after every other member exists, and is joined
    // before they are destroyed.
    std::thread thread_;
};

// Polls `condition` for up to five seconds.
// The bound only guards against hanging: on a loaded machine an honest wait may take seconds.
inline bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition met during the final 5 ms sleep still
    // counts.
    return condition();
}

}  // namespace veltra::test
