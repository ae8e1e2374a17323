// The presence client against Discord peers that misbehave: one trickles a frame byte by byte,
// one drops every connection right after READY.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "presence/discord_ipc.h"
#include "presence/discord_rpc_client.h"
#include "support/temp_dir.h"

namespace veltra::presence {
namespace {

using namespace std::chrono_literals;

// Reads one whole frame from the client (the handshake).
bool ReadOneFrame(platform::LocalSocket& s) {
    std::array<std::byte, kFrameHeaderSize> header{};
    std::size_t done = 0;
    s.SetTimeouts(3000, 3000);
    while (done < header.size()) {
        auto n = s.Read(std::span(header).subspan(done));
        if (!n || *n == 0) return false;
        done += *n;
    }
    std::vector<std::byte> payload(DecodeFrameHeader(header).length);
    done = 0;
    while (done < payload.size()) {
        auto n = s.Read(std::span(payload).subspan(done));
        if (!n || *n == 0) return false;
        done += *n;
    }
    return true;
}

TEST(DiscordHostilePeer, ClosingIsPromptWhileAPeerTricklesAFrame) {
    test::TempDir dir;
    platform::LocalSocketServer server(dir.Endpoint("discord-ipc-0"));
    // A frame of 600 bytes, one byte every 200 ms: two minutes to arrive whole, far longer than
    // an honest close takes. `sent` counts the frame's bytes written so far.
    const auto frame = EncodeFrame(Opcode::Frame, std::string(600, ' '));
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::optional<platform::LocalSocket> s;
        for (int i = 0; i < 200 && !s && !stop; ++i) s = server.Accept(20);
        if (!s || !ReadOneFrame(*s)) return;
        s->Write(EncodeFrame(Opcode::Frame, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"));
        s->Write(std::span(frame).first(kFrameHeaderSize));
        sent = kFrameHeaderSize;
        for (std::size_t i = kFrameHeaderSize; i < frame.size() && !stop; ++i) {
            std::this_thread::sleep_for(200ms);
            sent = i + 1;  // before the write: the client cannot have a byte not yet counted
            try {
                s->Write(std::span(frame).subspan(i, 1));
            } catch (const platform::OsError&) {
                return;
            }
        }
    });

    DiscordRpcClient::Options o;
    o.applicationId = "123456789012345678";
    o.endpointFolders = {dir.EndpointFolder()};
    // Each byte comes well inside the I/O timeout, and the whole frame inside the frame's time
    // limit too: only the stop can end the read before the peer is done.
    o.ioTimeout = 10min;
    o.pollInterval = 10ms;
    auto client = std::make_unique<DiscordRpcClient>(o);
    client->SetPresence({"Launcher", "Idling...", "main_image", 5});
    client->Initialize();
    // Guards against hanging only.
    const auto readyBy = std::chrono::steady_clock::now() + 2min;
    while (!client->IsReady() && std::chrono::steady_clock::now() < readyBy)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client->IsReady());
    const auto startedBy = std::chrono::steady_clock::now() + 2min;
    while (sent < kFrameHeaderSize + 3 && std::chrono::steady_clock::now() < startedBy)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(sent.load(), kFrameHeaderSize + 3) << "the trickled frame never started";

    client.reset();  // what closing the launcher does
    // The peer was still trickling when the close ended.
    EXPECT_LT(sent.load(), frame.size()) << "closing waited for the whole trickled frame";
    stop = true;
    peer.join();
}

TEST(DiscordHostilePeer, ADiscordThatDropsEveryConnectionAfterReadyIsNotHammered) {
    test::TempDir dir;
    platform::LocalSocketServer server(dir.Endpoint("discord-ipc-0"));
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> accepted;  // under m
    auto connections = [&] {
        std::lock_guard lock(m);
        return accepted.size();
    };
    std::thread peer([&] {
        while (!stop) {
            auto s = server.Accept(20);
            if (!s) continue;
            {
                std::lock_guard lock(m);
                accepted.push_back(std::chrono::steady_clock::now());
            }
            if (!ReadOneFrame(*s)) continue;
            try {
                s->Write(EncodeFrame(Opcode::Frame,
                                     R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"));
            } catch (const platform::OsError&) {
                // The client closed first (the test ends it once it has come back often enough).
            }
            // and goes away at once
        }
    });
    DiscordRpcClient::Options o;
    o.applicationId = "123456789012345678";
    o.endpointFolders = {dir.EndpointFolder()};
    o.initialBackoff = 50ms;
    o.maxBackoff = 60'000ms;
    o.ioTimeout = 1000ms;
    o.pollInterval = 10ms;
    const auto start = std::chrono::steady_clock::now();
    {
        DiscordRpcClient client(o);
        client.SetPresence({"Launcher", "Idling...", "main_image", 5});
        client.Initialize();
        // A guard against hanging only.
        const auto guard = start + 2min;
        while (connections() < 6 && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(connections(), 6u) << "the client stopped coming back";
    }
    stop = true;
    peer.join();
    // Before each new connection the client waited at least 75% of its backoff, which doubles
    // after every short connection (50, 100, 200, ... ms): however loaded the machine, the last
    // connection came no sooner than the sum of those waits after the start (less a timer tick
    // each, where timers are coarse). A wait reset by every READY would come back after 37 ms
    // each time and fall far short.
    std::chrono::milliseconds least{0}, backoff = o.initialBackoff;
    for (std::size_t k = 0; k + 1 < accepted.size(); ++k) {
        least += backoff * 75 / 100 - 16ms;
        backoff = std::min(o.maxBackoff, backoff * 2);
    }
    EXPECT_GE(accepted.back() - start, least)
        << accepted.size() << " connections in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(accepted.back() - start).count()
        << " ms";
}

}  // namespace
}  // namespace veltra::presence
