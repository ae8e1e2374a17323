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
