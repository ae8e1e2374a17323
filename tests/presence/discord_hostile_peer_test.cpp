// The presence client against Discord peers that misbehave: one trickles a frame byte by byte,
// one drops every connection right after READY.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::optional<platform::LocalSocket> s;
        for (int i = 0; i < 200 && !s && !stop; ++i) s = server.Accept(20);
        if (!s || !ReadOneFrame(*s)) return;
        s->Write(EncodeFrame(Opcode::Frame, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"));
        // A frame of 1000 bytes, one byte every 200 ms (each byte well inside the I/O timeout).
        auto frame = EncodeFrame(Opcode::Frame, std::string(1000, ' '));
        s->Write(std::span(frame).first(kFrameHeaderSize));
        const auto deadline = std::chrono::steady_clock::now() + 12s;
        for (std::size_t i = kFrameHeaderSize;
             i < frame.size() && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
            try {
                s->Write(std::span(frame).subspan(i, 1));
            } catch (const platform::OsError&) {
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    DiscordRpcClient::Options o;
    o.applicationId = "123456789012345678";
    o.endpointFolders = {dir.EndpointFolder()};
    o.ioTimeout = 1000ms;
    o.pollInterval = 10ms;
    auto client = std::make_unique<DiscordRpcClient>(o);
    client->SetPresence({"Launcher", "Idling...", "main_image", 5});
    client->Initialize();
    const auto readyBy = std::chrono::steady_clock::now() + 5s;
    while (!client->IsReady() && std::chrono::steady_clock::now() < readyBy)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client->IsReady());
    std::this_thread::sleep_for(500ms);  // the trickled frame has started

    const auto start = std::chrono::steady_clock::now();
    client.reset();  // what closing the launcher does
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    peer.join();
    EXPECT_LT(took, 2000ms) << "closing waited "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                            << " ms";
}

TEST(DiscordHostilePeer, ADiscordThatDropsEveryConnectionAfterReadyIsNotHammered) {
    test::TempDir dir;
    platform::LocalSocketServer server(dir.Endpoint("discord-ipc-0"));
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread peer([&] {
        while (!stop) {
            auto s = server.Accept(20);
            if (!s) continue;
            ++connections;
            if (!ReadOneFrame(*s)) continue;
            s->Write(
                EncodeFrame(Opcode::Frame, R"({"cmd":"DISPATCH","evt":"READY","data":{"v":1}})"));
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
    {
        DiscordRpcClient client(o);
        client.SetPresence({"Launcher", "Idling...", "main_image", 5});
        client.Initialize();
        std::this_thread::sleep_for(1500ms);
    }
    stop = true;
    peer.join();
    // Backing off (0.05, 0.1, 0.2, 0.4, 0.8 s) allows about 6 connections in 1.5 s; a wait reset
    // by every READY would allow some 25.
    EXPECT_LE(connections.load(), 8);
}

}  // namespace
}  // namespace veltra::presence
