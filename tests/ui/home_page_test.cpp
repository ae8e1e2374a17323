// The home page: byte texts, the percentage, the poller's figures from scripted reports, the
// page's states against the local release server, the mends for failures, and the game start.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "ViewModels/bytes_to_string.h"
#include "ViewModels/github_files_engine.h"
#include "ViewModels/home_view_model.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "download/engine_fixture.h"
#include "fake_files_engine.h"
#include "launch/launcher_helper.h"
#include "localization/error_text.h"
#include "localization/string_table.h"
#include "platform/platform.h"
#include "presence/discord_rpc_manager.h"
#include "release/github_manager.h"
#include "release/index_trust.h"
#include "support/log_capture.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

using download::FileStates;
using veltra::test::TempDir;

// Each case pairs a byte count with the exact text at the "." separator. The unit is chosen before
// rounding, so 1,048,575 bytes is 1023.999 KB and prints "1024KB", not "1MB". 5,505,024 bytes is
// exactly 5.25 MB and rounds half to even, giving "5.2MB". A whole result drops its ".0": 1025
// bytes is 1.0009 KB and prints "1KB". The largest count, 2^64 - 1, is 15.999... EB and rounds to
// "16EB".
TEST(BytesToString, ConvertPicksThePowerFirstAndRoundsHalfToEven) {
    struct Case {
        std::uint64_t count;
        const char* text;
    };
    // The list walks every unit from bytes to exabytes. It covers both sides of each 1024 step
    // (1023/1024, 1,048,575/1,048,576) and the two ends of the 64-bit range, 0 and ~0ULL.
    for (const Case& c :
         {Case{0, "0B"}, Case{1, "1B"}, Case{512, "512B"}, Case{1023, "1023B"}, Case{1024, "1KB"},
          Case{1025, "1KB"}, Case{1536, "1.5KB"}, Case{5'505'024, "5.2MB"},
          Case{1'048'575, "1024KB"}, Case{1'048'576, "1MB"}, Case{123'417'395, "117.7MB"},
          Case{1'073'741'824ULL * 3 / 2, "1.5GB"}, Case{1ULL << 50, "1PB"}, Case{~0ULL, "16EB"}}) {
        // Streaming the count into the assertion names the failing case, because the loop
        // otherwise reports every failure at this one line.
        EXPECT_EQ(BytesToString::Convert(c.count, QStringLiteral(".")), QString::fromLatin1(c.text))
            << c.count;
    }
    // The user's decimal separator, not the launcher's language.
    EXPECT_EQ(BytesToString::Convert(1536, QStringLiteral(",")), "1,5KB");
}

// Percentage is whole and never rounds up: 999 of 1000 is 99.9 and shows 99. Only a complete
// download reaches 100. A zero total counts as complete, both for 0 of 0 and for 5 of 0.
TEST(HomePercentage, IsWholeAndReaches100OnlyWhenEveryByteHasArrived) {
    struct Case {
        std::uint64_t sum, total;
        double percent;
    };
    // The last two cases are near the top of the 64-bit range. 999,999,999,999,999,999 times 100
    // would not fit in 64 bits, yet 99 is expected, so the result must not come from wrapped
    // arithmetic on these values. ~0ULL - 1 of ~0ULL must also stay below 100.
    for (const Case& c :
         {Case{0, 1000, 0}, Case{150, 1000, 15}, Case{999, 1000, 99}, Case{1000, 1000, 100},
          Case{49, 49, 100}, Case{0, 0, 100}, Case{5, 0, 100},
          Case{999'999'999'999'999'999ULL, 1'000'000'000'000'000'000ULL, 99},
          Case{~0ULL - 1, ~0ULL, 99}}) {
        // EXPECT_EQ compares doubles exactly, so Percentage must give exactly these whole values.
        EXPECT_EQ(HomeViewModel::Percentage(c.sum, c.total), c.percent)
            << c.sum << " of " << c.total;
    }
}

// A home page over a scripted engine, with its beeps counted and a presence client that never
// connects (no application id) but keeps its current presence.
class HomePage : public ::testing::Test {
protected:
    // Each test starts in English, because some tests switch the shared resource to Russian and
    // the page's texts follow it.
    void SetUp() override { resource.SetLanguage(QStringLiteral("eng")); }
    // Members are destroyed in reverse order, so the log capture, declared last, would go before
    // the page. Resetting the page here ends its work and its destructor's logging while the
    // capture and the objects the page points to (resource, presence manager, session) still
    // exist.
    void TearDown() override { page.reset(); }
    // The default one-hour interval keeps the timer from ever turning the poller during a test.
    // Those tests call Turn themselves and see exactly one snapshot per call.
    void Make(std::chrono::milliseconds interval = std::chrono::hours(1)) {
        HomeViewModel::Options options;
        options.pollInterval = interval;
        // The counter is the only trace of the finishing beep, so tests can check that a success
        // beeps once and a failure never does.
        options.beep = [this] { ++beeps; };
        // The factory reads the `engine` member on every call rather than capturing it once. A
        // test that assigns a new fake before trying again therefore gets that fake from the
        // page's next read.
        page = std::make_unique<HomeViewModel>(
            &discord, &resource, &session, [this] { return std::shared_ptr<FilesEngine>(engine); },
            options);
    }
    // Polls the event loop until the page reports it is not busy, up to the guard time. False
    // means it timed out, and callers assert on that.
    bool WaitIdle() {
        return QTest::qWaitFor([&] { return !page->IsBusy(); }, kGuardMs);
    }
    // ValidateFiles runs asynchronously. The assertion waits for it to end, so callers can read
    // the page's state right afterwards.
    void Validate() {
        page->ValidateFiles();
        ASSERT_TRUE(WaitIdle());
    }
    // A client that never connects still keeps the presence it was last given. value_or turns
    // "none set" into an empty state string, so tests compare plain strings.
    std::string PresenceState() {
        return discord.Client().CurrentPresence().value_or(presence::RichPresence{}).state;
    }
    // Only the lines captured by `log` during this test count, so a test that reruns cases must
    // Clear it between them.
    bool Logged(const std::string& prefix) const { return log.Logged(prefix); }

    // Built with English too, so the page's texts resolve before SetUp runs.
    RuntimeResource resource{QStringLiteral("eng")};
    DiscordRPCManager discord{presence::DiscordRpcClient::Options{}};
    // The page on its own: no window to close after starting the game.
    GameSession session{LaunchTarget::Current(), nullptr};
    // A fresh fake per test; tests that loop over cases replace it before each Make.
    std::shared_ptr<FakeFilesEngine> engine = std::make_shared<FakeFilesEngine>();
    std::unique_ptr<HomeViewModel> page;
    int beeps = 0;
    veltra::test::LogCapture log;
};

// Each turn shows one snapshot of the engine's tracker: the state in the status line, and the
// figures of the run (speed, size, percentage, current file, time left or what it waits for).
TEST_F(HomePage, EachTurnShowsTheTrackersSnapshot) {
    // The sequence here is: validate, start the download, wait until the fake's DownloadInvalid
    // has actually been entered, and only then read the poller. Before that there may be no run to
    // poll.
    Make();
    Validate();
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    // The poller belongs to the current run. Tests drive it by hand through Turn, since the
    // one-hour interval keeps its timer silent.
    ProgressPoller* poller = page->Poller();
    ASSERT_NE(poller, nullptr);
    EXPECT_TRUE(page->IsDownloading());
    EXPECT_EQ(page->ValidationStr()->Key(), "Downloading");

    using download::RunPhase;
    using std::chrono::seconds;
    // One fixed instant is given twice: as the snapshot's wait-until time point and as platform
    // ticks for the expected text. The status argument must equal that instant formatted the
    // player's way.
    const auto reset = std::chrono::system_clock::time_point(seconds(1'900'000'000));
    const QString resetText = QString::fromStdString(
        platform::FormatUserDateTime(1'900'000'000LL * platform::kTicksPerSecond));
    struct Step {
        const char* name;
        download::ProgressSnapshot snapshot;
        QString status, statusArg, speed, size;
        double progress;
        QString file, timeLeft, presence;
    };
    // Builds a snapshot from its figures. attempt and attempts default to 0, which the rows read
    // as "not retrying".
    const auto snap = [](RunPhase phase, std::uint64_t done, std::uint64_t total, double speed,
                         std::optional<seconds> left, std::string file, int attempt = 0,
                         int attempts = 0) {
        download::ProgressSnapshot s;
        s.phase = phase;
        s.bytesDone = done;
        s.bytesTotal = total;
        s.bytesPerSecond = speed;
        s.timeLeft = left;
        s.currentFile = std::move(file);
        s.retryAttempt = attempt;
        s.retryAttempts = attempts;
        return s;
    };
    // Download figures plus a wait for the rate limit's reset. The status switches to
    // RateLimitedUntil with the reset time as its only argument, while the panel still shows
    // 400,000 of 1,000,000 bytes as "390.6KB / 976.6KB" and 40%.
    download::ProgressSnapshot limited =
        snap(RunPhase::Downloading, 400'000, 1'000'000, 0, std::nullopt, "db/gamedata.db0");
    limited.waitingForRateLimitUntil = reset;
    // Counts nothing but the total, and sets the flag for another launcher holding the folder.
    // Size prints "0B / 976.6KB", progress 0 and the file empty.
    download::ProgressSnapshot otherLauncher;
    otherLauncher.phase = RunPhase::Downloading;
    otherLauncher.bytesTotal = 1'000'000;
    otherLauncher.waitingForOtherLauncher = true;
    // Worked figures for the first row: 150,000 B / 1024 = 146.48, so "146.5KB"; 1,000,000 B /
    // 1024 = 976.56, so "976.6KB"; 2048 B/s is "2KB/s"; 150,000 of 1,000,000 is 15%. 415 s is 6
    // min 55 s and shows as "7 min left". In the second row, 2 h 5 min 9 s shows hours and
    // zero-padded minutes. The "retrying" row shows attempt/attempts in place of a time. With
    // neither a time nor a retry the text is "waiting". The last row, with every byte counted,
    // shows an empty time.
    const std::vector<Step> steps = {
        {"moving", snap(RunPhase::Downloading, 150'000, 1'000'000, 2048, seconds(415), "bin/a.bin"),
         "Downloading", "", "2KB/s", "146.5KB / 976.6KB", 15, "bin/a.bin", "7 min left",
         "Downloading: 15%"},
        {"hours left",
         snap(RunPhase::Downloading, 200'000, 1'000'000, 10, seconds(2 * 3600 + 5 * 60 + 9),
              "db/gamedata.db0"),
         "Downloading", "", "10B/s", "195.3KB / 976.6KB", 20, "db/gamedata.db0", "2 h 05 min left",
         "Downloading: 20%"},
        {"seconds left",
         snap(RunPhase::Downloading, 990'000, 1'000'000, 1'000'000, seconds(9), "b.bin"),
         "Downloading", "", "976.6KB/s", "966.8KB / 976.6KB", 99, "b.bin", "9 s left",
         "Downloading: 99%"},
        {"retrying",
         snap(RunPhase::Downloading, 300'000, 1'000'000, 0, std::nullopt, "b.bin", 2, 12),
         "Downloading", "", "0B/s", "293KB / 976.6KB", 30, "b.bin", "retrying 2/12",
         "Downloading: 30%"},
        {"stalled", snap(RunPhase::Downloading, 300'000, 1'000'000, 0, std::nullopt, "b.bin"),
         "Downloading", "", "0B/s", "293KB / 976.6KB", 30, "b.bin", "waiting", "Downloading: 30%"},
        {"rate limit", limited, "RateLimitedUntil", resetText, "0B/s", "390.6KB / 976.6KB", 40,
         "db/gamedata.db0", "waiting", "Downloading: 40%"},
        {"another launcher", otherLauncher, "WaitingForOtherLauncher", "", "0B/s", "0B / 976.6KB",
         0, "", "waiting", "Downloading: 0%"},
        {"verifying",
         snap(RunPhase::Verifying, 500'000, 1'000'000, 4096, seconds(60), "db/gamedata.db0"),
         "Verifying", "", "4KB/s", "488.3KB / 976.6KB", 50, "db/gamedata.db0", "1 min left",
         "Downloading: 50%"},
        {"repairing", snap(RunPhase::Repairing, 0, 70'000, 0, std::nullopt, "bin/a.bin"),
         "Repairing", "", "0B/s", "0B / 68.4KB", 0, "bin/a.bin", "waiting", "Downloading: 0%"},
        {"done", snap(RunPhase::Downloading, 70'000, 70'000, 0, std::nullopt, ""), "Downloading",
         "", "0B/s", "68.4KB / 68.4KB", 100, "", "", "Downloading: 100%"},
    };
    // Each row's snapshot is set, then one turn copies it onto the page. Turn returns true while
    // the run is still going.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        engine->SetProgress(s.snapshot);
        EXPECT_TRUE(poller->Turn());
        EXPECT_EQ(page->ValidationStr()->Key(), s.status);
        // A row with no argument expects an empty list rather than a list holding one empty
        // string.
        EXPECT_EQ(page->ValidationStr()->Args(),
                  s.statusArg.isEmpty() ? QStringList() : QStringList{s.statusArg});
        EXPECT_EQ(page->DownloadSpeedStr(), s.speed);
        EXPECT_EQ(page->SizeStr(), s.size);
        EXPECT_EQ(page->Progress(), s.progress);
        EXPECT_EQ(page->CurrentFileStr(), s.file);
        EXPECT_EQ(page->TimeLeftStr()->Text(), s.timeLeft);
        EXPECT_EQ(PresenceState(), s.presence.toStdString());
    }
    // The same in Russian.
    resource.SetLanguage(QStringLiteral("rus"));
    // Texts follow the language switch without a new snapshot. The turns here only pick which case
    // the Russian strings are checked against.
    engine->SetProgress(limited);
    poller->Turn();
    EXPECT_EQ(page->ValidationStr()->Text(),
              QString::fromUtf8("Сервис не принимает запросы до ") + resetText +
                  QString::fromUtf8(": ожидание, затем скачивание продолжится. Токен доступа "
                                    "(\"accessToken\") повышает лимит."));
    EXPECT_EQ(page->TimeLeftStr()->Text(), QString::fromUtf8("ожидание"));
    engine->SetProgress(otherLauncher);
    poller->Turn();
    EXPECT_EQ(page->ValidationStr()->Text(),
              QString::fromUtf8("Другой лаунчер обновляет эту папку игры: скачивание начнётся, "
                                "когда он закончит."));
    // Reuses the "hours left" and "retrying" rows so the Russian unit words and the retry form are
    // checked against the same figures as the English ones.
    engine->SetProgress(steps[1].snapshot);
    poller->Turn();
    EXPECT_EQ(page->TimeLeftStr()->Text(), QString::fromUtf8("осталось 2 ч 05 мин"));
    engine->SetProgress(steps[3].snapshot);
    poller->Turn();
    EXPECT_EQ(page->TimeLeftStr()->Text(), QString::fromUtf8("повтор 2/12"));
    // Switching back re-renders the time-left text at once, with no further turn.
    resource.SetLanguage(QStringLiteral("eng"));
    EXPECT_EQ(page->TimeLeftStr()->Text(), "retrying 2/12");

    // Lets the fake's DownloadInvalid return true. The page then reaches Play, beeps once and
    // clears the status.
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    EXPECT_TRUE(page->IsGameReady());
    EXPECT_EQ(page->ValidationStr()->Key(), "");
    // The last turn after the end: figures, but the status stays empty; then idling.
    engine->Downloading(70'000, 70'000);
    // After the run has ended, a turn still copies the figures but leaves the status empty. It
    // returns false, the poller finishes, and presence falls back to idling.
    EXPECT_FALSE(poller->Turn());
    EXPECT_EQ(page->ValidationStr()->Key(), "");
    EXPECT_EQ(PresenceState(), "Idling...");
    EXPECT_TRUE(poller->Finished());
}

// When the tracker has counted nothing (all byte figures zero), size and speed stay as they were
// (empty here, since none were shown yet). The status still reports the rate-limit wait, and once
// the wait is cleared it goes back to "Downloading".
TEST_F(HomePage, NothingCountedYetLeavesTheFiguresButShowsTheWait) {
    Make();
    Validate();
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    download::ProgressSnapshot s;
    s.phase = download::RunPhase::Downloading;
    // Thirty minutes ahead, so the reset cannot pass during the test and the status cannot leave
    // RateLimitedUntil on its own.
    s.waitingForRateLimitUntil = std::chrono::system_clock::now() + std::chrono::minutes(30);
    engine->SetProgress(s);
    EXPECT_TRUE(page->Poller()->Turn());
    EXPECT_EQ(page->ValidationStr()->Key(), "RateLimitedUntil");
    EXPECT_EQ(page->SizeStr(), "");
    EXPECT_EQ(page->DownloadSpeedStr(), "");
    s.waitingForRateLimitUntil.reset();
    engine->SetProgress(s);
    EXPECT_TRUE(page->Poller()->Turn());
    EXPECT_EQ(page->ValidationStr()->Key(), "Downloading");
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
}

TEST_F(HomePage, TheTimerDrivesThePollerAndTheSecondAttemptKeepsOldFiguresUntilItsFirstData) {
    // A 20 ms interval lets the page's own timer drive the poller. The waits below poll for the
    // expected text instead of calling Turn.
    Make(std::chrono::milliseconds(20));
    Validate();
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    engine->Downloading(400, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->SizeStr() == "400B / 1000B"; }, kGuardMs));
    // The fake reports failure. The page must go idle and the poller must finish its last turn
    // before presence returns to idling.
    engine->Finish(false);
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->Poller()->Finished(); }, kGuardMs));
    EXPECT_EQ(PresenceState(), "Idling...");

    // A failed run says so, and the main button, now "Try again", downloads again.
    EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
    EXPECT_EQ(page->ErrorStr()->Key(), "ErrorDownload");
    EXPECT_FALSE(page->IsGameReady());
    EXPECT_EQ(beeps, 0);
    // The next run's tracker has counted nothing yet.
    engine->SetProgress({});
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    EXPECT_EQ(page->ErrorStr()->Key(), "");
    QTest::qWait(100);
    EXPECT_EQ(page->SizeStr(), "400B / 1000B");
    EXPECT_EQ(page->Progress(), 40);
    // The first counted bytes of the new run replace the old figures.
    engine->Downloading(10, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->SizeStr() == "10B / 1000B"; }, kGuardMs));
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
}

TEST_F(HomePage, ARetryBeforeTheFailedDownloadsLastTurnRetiresItsPoller) {
    // A 300 ms interval leaves the first run's poller a pending turn when the retry starts at
    // once. The one-second wait below covers several of its intervals.
    Make(std::chrono::milliseconds(300));
    Validate();
    auto first = engine;
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    engine->Downloading(400, 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->SizeStr() == "400B / 1000B"; }, kGuardMs));
    ProgressPoller* firstPoller = page->Poller();
    engine->Finish(false);
    ASSERT_TRUE(WaitIdle());

    // The player presses the button again at once, before the old poller's next turn. The
    // failed run's figures stay in its tracker; the new run counts from 10.
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    ASSERT_NE(page->Poller(), firstPoller);
    QStringList seen;
    // Every SizeStr change is recorded from here on. Any figures the retired poller pushed onto
    // the page would show up in `seen` even if overwritten later.
    QObject::connect(page.get(), &HomeViewModel::SizeStrChanged, page.get(),
                     [&] { seen << page->SizeStr(); });
    engine->Downloading(10, 1000);
    QTest::qWait(1000);
    EXPECT_TRUE(firstPoller->Finished()) << "the failed download's poller still runs";
    EXPECT_FALSE(seen.contains("400B / 1000B"))
        << "old figures came back: " << seen.join(" | ").toStdString();
    EXPECT_EQ(page->SizeStr(), "10B / 1000B");
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
}

// While a run is in progress, executing the main button's command again must not start a second
// run. The poller stays the same object, because each run gets a new one.
TEST_F(HomePage, TheMainButtonIsIgnoredWhileADownloadRuns) {
    Make();
    Validate();
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    ProgressPoller* first = page->Poller();
    page->ButtonMainCommand()->execute();
    EXPECT_EQ(page->Poller(), first) << "no second download";
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
}

// The window's stop (its close, a stop signal) and the page's destruction stop a running
// download through its job's stop token and return once the download has ended; no result is
// shown afterwards.
TEST_F(HomePage, TheWindowsStopEndsARunningDownloadAndReturnsOnceItHasEnded) {
    // Two ways to stop: the page's StopWork, and destroying the page. Each must request the
    // engine's stop and return only after the download has left DownloadInvalid.
    const std::vector<std::pair<const char*, std::function<void()>>> stops = {
        {"StopWork", [&] { page->StopWork(); }},
        {"destroyed", [&] { page.reset(); }},
    };
    for (const auto& [name, stop] : stops) {
        // A new fake per case, since the previous one has already had its result consumed and its
        // stop counted.
        engine = std::make_shared<FakeFilesEngine>();
        Make();
        Validate();
        page->ButtonMain();
        ASSERT_TRUE(engine->WaitStarted()) << name;
        // The fake's RequestStop finishes the run with false, which wakes DownloadInvalid.
        // Running() being false right after this call shows the stop waited for that.
        stop();
        EXPECT_GE(engine->stops.load(), 1) << name;
        EXPECT_FALSE(engine->Running()) << name << ": returned before the download ended";
        // Posted completion events are delivered before the checks. A stopped run must not show as
        // failed: no error key, no failure line in the log, and the page still reads as
        // downloading.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        if (page) {
            EXPECT_TRUE(page->IsDownloading()) << "the stopped download's end is not shown";
            EXPECT_EQ(page->ErrorStr()->Key(), "") << "not offered as a failed download";
            EXPECT_FALSE(Logged("! The download failed"));
            page.reset();
        }
    }
}

// Two start-up failures, one in reading the release and one in validating. Both must leave an
// error key with a non-empty text, a Try again button and a log line with the cause's message.
TEST_F(HomePage, FailuresLeaveTheLauncherOpenWithAMessageAndATryAgainButton) {
    struct Case {
        bool startupFails, validationThrows;
        const char* errorKey;
        const char* logPrefix;
    };
    for (const Case& c :
         {Case{true, false, "ErrorStartup", "! The release could not be read: 401 Bad credentials"},
          Case{false, true, "ErrorValidation",
               "! The game files could not be checked: gamedata.db0 is locked by another "
               "process"}}) {
        engine = std::make_shared<FakeFilesEngine>();
        engine->startupFails = c.startupFails;
        engine->validationThrows = c.validationThrows;
        // Logged searches everything captured so far, so the earlier case's lines are cleared
        // first.
        log.Clear();
        Make();
        Validate();
        EXPECT_EQ(page->ValidationStr()->Key(), "") << "the button shows";
        EXPECT_EQ(page->ErrorStr()->Key(), c.errorKey);
        EXPECT_EQ(page->ErrorStr()->Text().isEmpty(), false);
        EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
        EXPECT_TRUE(Logged(c.logPrefix)) << c.errorKey;

        // Trying again reads and validates anew, with a new engine.
        auto fixed = std::make_shared<FakeFilesEngine>();
        fixed->states = FileStates::NeedUpdate;
        engine = fixed;
        page->ButtonMainCommand()->execute();
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(page->Engine(), fixed.get());
        EXPECT_EQ(page->ErrorStr()->Key(), "");
        EXPECT_EQ(page->ButtonMainStr()->Key(), "StartUpdate");
        // Destroyed per case, so the next iteration's Make builds a fresh page over a fresh fake.
        page.reset();
    }
}

// Uses the real engine's factory with default settings. With no repository set, the read fails
// before any request could be made, and the log line names that cause.
TEST_F(HomePage, WithoutARepositoryThePageSaysSoAndSendsNothing) {
    HomeViewModel::Options options;
    options.pollInterval = std::chrono::hours(1);
    page = std::make_unique<HomeViewModel>(&discord, &resource, &session,
                                           GithubFilesEngine::Factory(Settings{}), options);
    Validate();
    EXPECT_EQ(page->ErrorStr()->Key(), "ErrorNotConfigured");
    EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
    EXPECT_TRUE(Logged("! The release could not be read: No release repository is configured"));
}

TEST_F(HomePage, ADownloadThatThrowsIsLoggedAndOfferedAgain) {
    // DownloadInvalid throws only after it has consumed the result and cleared its started flag.
    // Finish(true) is therefore needed to release it, and the true value is never returned.
    engine->downloadThrows = true;
    Make();
    Validate();
    page->ButtonMain();
    ASSERT_TRUE(engine->WaitStarted());
    engine->Finish(true);
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(Logged("! The download failed: disk full"));
    EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
    EXPECT_EQ(page->ErrorStr()->Key(), "ErrorDownload");
    EXPECT_EQ(beeps, 0);
    EXPECT_FALSE(page->IsDownloading());
}

#ifdef VELTRA_WITH_RELEASE_SERVER
#include "release_server.h"

// The real engine against the local release server on 127.0.0.1.
class HomePageOnServer : public HomePage {
protected:
    // The two files differ in size (70,000 and 20,000 bytes) and content seed. a.bin lands in the
    // "bin" directory and b.bin at the game root, both listed in an index.json that the server
    // serves from `source`.
    void SetUp() override {
        HomePage::SetUp();
        whole = download::test::Pattern(70'000, 1);
        second = download::test::Pattern(20'000, 2);
        source.Write("a.bin", whole);
        source.Write("b.bin", second);
        const auto a = download::test::WholeEntry("a.bin", whole, "bin");
        const auto b = download::test::WholeEntry("b.bin", second, "");
        // The index is a JSON array of name, hash and directory entries, written beside the assets
        // it lists.
        nlohmann::json doc = nlohmann::json::array();
        doc.push_back({{"name", a.name}, {"hash", a.hash}, {"directory", a.directory}});
        doc.push_back({{"name", b.name}, {"hash", b.hash}, {"directory", b.directory}});
        source.Write("index.json", doc.dump());
        ReleaseServerOptions serverOptions;
        serverOptions.root = source.Str();
        serverOptions.createdAt = download::test::kCreated;
        serverOptions.releaseName = "Spring patch";
        serverOptions.releaseBody = "## Changes\n\n- **New** map\n- Fixed saves";
        server = std::make_unique<ReleaseServer>(serverOptions);
        server->Start();
    }
    // The page is reset before the server stops, so a running request ends against a live server
    // rather than a vanished one.
    void TearDown() override {
        HomePage::TearDown();
        server->Stop();
    }
    // A page over the real engine against the local server. The API side retries 3 times with 1 ms
    // delays and no rate-limit margin, so start-up failures surface quickly. Downloads retry 5
    // times with `retryDelay` between attempts.
    void MakeOnServer(std::string repository = "owner/name") {
        GithubSettings settings;
        settings.apiBaseUrl = server->BaseUrl();
        settings.repository = repository;
        settings.accessToken = accessToken;
        settings.preferAnonymous = true;
        settings.apiTimeout = apiTimeout;
        settings.rateLimitMargin = std::chrono::milliseconds(0);
        settings.retry.maxAttempts = 3;
        settings.retry.firstDelay = std::chrono::milliseconds(1);
        settings.retry.maxDelay = std::chrono::milliseconds(1);
        download::EngineOptions options;
        options.rootDir = game.Str();
        options.launcherDir = game.File("launcher");
        options.retry.maxAttempts = 5;
        options.retry.firstDelay = retryDelay;
        options.retry.maxDelay = retryDelay;
        HomeViewModel::Options homeOptions;
        homeOptions.pollInterval = std::chrono::milliseconds(20);
        homeOptions.beep = [this] { ++beeps; };
        homeOptions.gameFolder = game.Str();
        homeOptions.logFolder = game.File("logs");
        // Free space and folder opening go through these callbacks. Tests set freeBytes and read
        // `opened` instead of touching the real disk or desktop.
        homeOptions.freeSpace = [this] { return freeBytes; };
        homeOptions.openPath = [this](const QString& folder) { opened << folder; };
        // Each call builds a new real engine and records it in lastEngine. Tests can reach the
        // engine the page currently uses without the page exposing it.
        page = std::make_unique<HomeViewModel>(
            &discord, &resource, &session,
            [this, settings, options]() -> std::shared_ptr<FilesEngine> {
                auto made = std::make_shared<GithubFilesEngine>(settings, options);
                lastEngine = made;
                return made;
            },
            homeOptions);
    }
    // Expects the page to enter the downloading state at once on the command, then waits for the
    // whole run, including a run refused for space, to end.
    void Download() {
        page->ButtonMainCommand()->execute();
        EXPECT_TRUE(page->IsDownloading());
        ASSERT_TRUE(WaitIdle());
    }

    TempDir source, game;
    std::string whole, second;
    std::unique_ptr<ReleaseServer> server;
    std::chrono::milliseconds apiTimeout{5000};
    // Between a transfer's attempts.
    std::chrono::milliseconds retryDelay{1};
    std::string accessToken;  // none: an anonymous player
    // Five GiB, shown as "5.00 GB" in the download info.
    std::uint64_t freeBytes = 5ULL * 1024 * 1024 * 1024;
    QStringList opened;
    std::weak_ptr<FilesEngine> lastEngine;  // the page's current engine
};

// The limit typed in the window is the rate of the engine's one bucket, at once and when lifted.
TEST_F(HomePageOnServer, TheWindowsLimitIsTheRateOfTheEnginesBucket) {
    // 64 KiB/s becomes 64 × 1024 = 65,536 bytes per second in the engine's limiter. 0 lifts the
    // limit.
    MakeOnServer();
    // The weak pointer is locked so the engine outlives the checks even if the page let go of it.
    const auto current = lastEngine.lock();
    ASSERT_TRUE(current);
    page->SetDownloadLimit(64);
    EXPECT_EQ(current->Limit()->Rate(), 64u * 1024);
    page->SetDownloadLimit(0);
    EXPECT_EQ(current->Limit()->Rate(), 0u);
}

// Before the player starts: the release, what the download takes and what the disk has; a
// download that would not fit is refused before a byte is written, naming the folder and sizes;
// once complete, the installed release and its date.
TEST_F(HomePageOnServer,
       TheReleaseTheSizeAndTheFreeSpaceShowBeforeADownloadThatWouldNotFitIsRefused) {
    MakeOnServer();
    Validate();
    EXPECT_EQ(page->ReleaseTitle(), "Spring patch (OBT)");
    const QString date = QString::fromStdString(
        platform::FormatUserDateTime(1'704'067'200LL * platform::kTicksPerSecond));
    EXPECT_EQ(page->ReleaseDate(),
              date);  // 2024-01-01T00:00:00Z in the player's time zone and format
    EXPECT_EQ(page->ReleaseNotes(), "## Changes\n\n- **New** map\n- Fixed saves");
    // 70,000 + 20,000 = 90,000 bytes to download, and 90,000 / 1024 = 87.89, shown as "87.9 KB".
    // The Russian text reuses the same figures in its own order.
    EXPECT_EQ(page->DownloadInfoStr()->Text(), "87.9 KB to download, 5.00 GB free");
    resource.SetLanguage(QStringLiteral("rus"));
    EXPECT_EQ(page->DownloadInfoStr()->Text(),
              QString::fromUtf8("Скачать: 87.9 KB, свободно: 5.00 GB"));
    resource.SetLanguage(QStringLiteral("eng"));

    // 50,000 bytes is less than the 90,000 needed and prints as 48.8 KB (50,000 / 1024 = 48.83).
    // The run is refused before any file is written, which the checks on both paths confirm.
    freeBytes = 50'000;
    Download();
    EXPECT_EQ(page->ErrorStr()->Key(), "ErrorDiskSpace");
    EXPECT_EQ(page->ErrorStr()->Text().toStdString(),
              "Not enough free space in " + game.Str() +
                  ": 87.9 KB needed, 48.8 KB free. Free some space, then try again.");
    EXPECT_FALSE(std::filesystem::exists(game.File("bin/a.bin")));
    EXPECT_FALSE(std::filesystem::exists(game.File("b.bin")));
    EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");

    freeBytes = 5ULL * 1024 * 1024 * 1024;
    Download();
    ASSERT_EQ(page->ButtonMainStr()->Key(), "Play");
    // After a complete download, the info line switches from sizes to the installed release and
    // its publication time.
    EXPECT_EQ(page->DownloadInfoStr()->Text(), "Up to date: Spring patch (OBT), published " + date);
    // A fresh page over the completed folder must reach the same info from validation alone.
    page.reset();
    MakeOnServer();
    Validate();
    EXPECT_EQ(page->DownloadInfoStr()->Text(), "Up to date: Spring patch (OBT), published " + date);

    // The two folder commands pass the game folder and the log folder from the options to
    // openPath, in that order.
    page->OpenGameFolderCommand()->execute();
    page->OpenLogFolderCommand()->execute();
    EXPECT_EQ(opened, QStringList({QString::fromStdString(game.Str()),
                                   QString::fromStdString(game.File("logs"))}));
}

TEST_F(HomePageOnServer, TheCaptionFollowsValidationAndADownloadEndsInPlayWithOneBeep) {
    MakeOnServer();
    // The caption is already set before this test calls ValidateFiles.
    EXPECT_EQ(page->ValidationStr()->Key(), "ValidatingAccess");
    Validate();
    // The game folder starts empty, so validation finds every file missing and offers a full
    // download, not an update.
    EXPECT_EQ(page->ButtonMainStr()->Key(), "StartDownload") << "every file is missing";
    EXPECT_EQ(page->ValidationStr()->Text(), "");
    EXPECT_FALSE(page->IsGameReady());

    Download();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    EXPECT_TRUE(page->IsGameReady());
    // The poller's last turn shows the final figures.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->Poller()->Finished(); }, kGuardMs));
    EXPECT_EQ(page->Progress(), 100);
    // Only the part after '/' is compared, since the bytes-done part may be printed in a different
    // form at the moment of the read.
    EXPECT_EQ(page->SizeStr().section(QLatin1Char('/'), 1).trimmed(), "87.9KB")
        << page->SizeStr().toStdString();
    EXPECT_EQ(veltra::test::ReadFile(game.File("bin/a.bin")), whole);

    // A new run over the complete game: ready at once.
    page.reset();
    MakeOnServer();
    Validate();
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    EXPECT_TRUE(page->IsGameReady());

    // One file changed on disk: an update.
    page.reset();
    // Shortening b.bin to 10 bytes changes its size, so validation offers an update while
    // bin/a.bin stays as downloaded.
    std::filesystem::resize_file(game.File("b.bin"), 10);
    MakeOnServer();
    Validate();
    EXPECT_EQ(page->ButtonMainStr()->Key(), "StartUpdate");
    EXPECT_FALSE(page->IsGameReady());
}

TEST_F(HomePageOnServer, AFailedDownloadOffersToTryAgainAndTheNextAttemptFinishes) {
    MakeOnServer();
    Validate();
    ASSERT_EQ(page->ButtonMainStr()->Key(), "StartDownload");
    // Every attempt of every asset fails.
    server->FailNext(1000, 500, "/storage/");
    Download();
    EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
    EXPECT_EQ(page->ErrorStr()->Key(), "ErrorDownload");
    EXPECT_FALSE(page->IsGameReady());
    EXPECT_EQ(beeps, 0);

    // A count of 0 lets storage answers through again, so the second attempt completes and beeps
    // once.
    server->FailNext(0, 500, "/storage/");
    Download();
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    EXPECT_EQ(page->ErrorStr()->Key(), "");
    EXPECT_EQ(beeps, 1);
}

TEST_F(HomePageOnServer, ARateLimitWaitShowsItsNoticeAndTheDownloadGoesOn) {
    // A private repository: its assets come through their API addresses, which the rate limit
    // counts (a public one's web addresses are not counted).
    server->SetPrivateRepository(true);
    accessToken = "secret-token";
    MakeOnServer();
    Validate();
    QStringList statuses, resetTimes;
    QObject::connect(page->ValidationStr(), &RuntimeResourceString::KeyChanged, page.get(), [&] {
        statuses << page->ValidationStr()->Key();
        if (page->ValidationStr()->Key() == "RateLimitedUntil")
            resetTimes << page->ValidationStr()->Args();
    });
    // The server computes the reset time while these calls run. Bracketing them with clock reads
    // bounds the instant that the announced reset can be.
    const platform::FileTime before = platform::NowUtc();
    // One request left for the two files: the second waits for the reset.
    server->SetRateLimit(true, 1, std::chrono::seconds(2));
    server->SetRateLimit(false, 0, std::chrono::seconds(2));
    const platform::FileTime after = platform::NowUtc();
    // Slow enough that the poller turns while the second file streams after the wait.
    server->SetThrottle(50'000);
    Download();
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    // The joined keys end with a space because the status is cleared to an empty key when the run
    // finishes, adding an empty last entry.
    EXPECT_EQ(statuses.join(" ").toStdString(), "Downloading RateLimitedUntil Downloading ");
    // The reset the server announced, in the player's own format.
    QStringList candidates;
    // Candidates run from one second before the bracket to three seconds after it, in whole
    // seconds. This covers the 2-second window plus rounding of the formatted time.
    for (platform::FileTime t = before - platform::kTicksPerSecond;
         t <= after + 3 * platform::kTicksPerSecond; t += platform::kTicksPerSecond)
        candidates << QString::fromStdString(platform::FormatUserDateTime(t));
    // Exactly one rate-limit wait is expected, and its single argument must be one of the
    // candidate texts.
    ASSERT_EQ(resetTimes.size(), 1);
    EXPECT_TRUE(candidates.contains(resetTimes.front()))
        << resetTimes.front().toStdString() << " not in " << candidates.join(", ").toStdString();
    EXPECT_EQ(beeps, 1);
}

// The real engine's tracker, polled by the page: a transfer that failed and waits for its next
// attempt shows as "retrying 2/5" beside the file it is on; Cancel ends the wait.
TEST_F(HomePageOnServer, ATransferWaitingToRetryShowsItsAttemptBesideItsFile) {
    // Ten minutes between attempts keeps the failed transfer waiting for the rest of the test, so
    // the retry text is stable when it is read.
    retryDelay = std::chrono::minutes(10);
    MakeOnServer();
    Validate();
    // One storage answer fails with 503. The affected transfer waits for attempt 2 of its 5, shown
    // as "retrying 2/5".
    server->FailNext(1, 503, "/storage/");
    page->ButtonMainCommand()->execute();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return page->TimeLeftStr()->Text() == "retrying 2/5"; }, kGuardMs))
        << page->TimeLeftStr()->Text().toStdString();
    EXPECT_EQ(page->ValidationStr()->Key(), "Downloading");
    // Either file can draw the failed answer, because the order of the two transfers is not fixed.
    EXPECT_TRUE(page->CurrentFileStr() == "bin/a.bin" || page->CurrentFileStr() == "b.bin")
        << page->CurrentFileStr().toStdString();
    resource.SetLanguage(QStringLiteral("rus"));
    EXPECT_EQ(page->TimeLeftStr()->Text(), QString::fromUtf8("повтор 2/5"));
    resource.SetLanguage(QStringLiteral("eng"));
    // Only one storage answer failed: the other file arrives meanwhile (renamed into place once
    // whole). Cancelling before it did would leave every file missing, a fresh download.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Waits until one file has been completely written, so that cancelling leaves a
            // partial game and the button reads StartUpdate rather than StartDownload.
            return platform::Stat(game.File("bin/a.bin")).exists ||
                   platform::Stat(game.File("b.bin")).exists;
        },
        kGuardMs));
    // Cancel must end the ten-minute retry wait; the idle wait is bounded only by the guard.
    page->CancelCommand()->execute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page->IsBusy(); }, kGuardMs));
    // The other file arrived: what is left is an update.
    EXPECT_EQ(page->ButtonMainStr()->Key(), "StartUpdate");
}

// Each cause of a failed start-up read has its own sentence, with the host (and the reset time),
// in both languages; the main button offers to try again.
TEST_F(HomePageOnServer, AStartUpReadThatFailsSaysWhyAndOffersToTryAgain) {
    // Each case pairs a fault injected into the server with the repository name to request, the
    // expected error key and both languages' texts.
    struct Case {
        const char* name;
        std::function<void(ReleaseServer&, TempDir&)> fault;
        std::string repository;
        QString key;
        // The texts, with "HOST" for the server's address.
        QString english;
        QString russian;
    };
    // The placeholder stands in for the server's address, which is only known once each case has
    // started its own server.
    const QString h = QStringLiteral("HOST");
    const std::vector<Case> cases = {
        {"missing repository", [](ReleaseServer&, TempDir&) {}, "owner/missing", "ErrorNotFound",
         h + " has no such repository or no release tagged OBT. Check \"repository\" in "
             "veltra-launcher.json.",
         "На " + h +
             " нет такого репозитория или релиза с тегом OBT. Проверьте \"repository\" в "
             "veltra-launcher.json."},
        {"refused token", [](ReleaseServer& s, TempDir&) { s.FailNext(1, 401, "/repos/"); },
         "owner/name", "ErrorTokenRefused",
         h + " refused the access token. Renew it, or remove \"accessToken\" from "
             "veltra-launcher.json.",
         h + " отклонил токен доступа. Обновите его или удалите \"accessToken\" из "
             "veltra-launcher.json."},
        // A passing 503 is ridden out by the retries: this one lasts.
        {"server error", [](ReleaseServer& s, TempDir&) { s.FailNext(1000, 503, "/repos/"); },
         "owner/name", "ErrorServer", h + " has a problem right now. Try again in a few minutes.",
         "У " + h + " сейчас неполадки. Повторите через несколько минут."},
        {"offline", [](ReleaseServer& s, TempDir&) { s.Stop(); }, "owner/name", "ErrorOffline",
         "No answer from " + h + ". Check the internet connection, then try again.",
         "Нет ответа от " + h + ". Проверьте подключение к интернету и повторите."},
        {"no index",
         [](ReleaseServer& s, TempDir& src) {
             std::filesystem::remove(src.File("index.json"));
             s.Reload();
         },
         "owner/name", "ErrorNoIndex",
         "The release has no file list (index.json) yet. Try again later.",
         "В релизе пока нет списка файлов (index.json). Повторите позже."},
    };
    // TearDown and SetUp give each case a new server and rewrite the source folder, so the
    // previous case's fault does not leak into it. The source's index.json is also written again
    // after "no index" removes it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.fault(*server, source);
        // Taken after the fault, so even the stopped server in "offline" still reports the port
        // the page tried.
        const QString host = QStringLiteral("127.0.0.1:%1").arg(server->Port());
        MakeOnServer(c.repository);
        Validate();
        EXPECT_EQ(page->ErrorStr()->Key(), c.key);
        EXPECT_EQ(page->ErrorStr()->Text().toStdString(),
                  QString(c.english).replace(h, host).toStdString());
        EXPECT_EQ(page->ButtonMainStr()->Key(), "TryAgain");
        // Every cause is logged under the same prefix, followed by its own message.
        EXPECT_TRUE(Logged("! The release could not be read: "));
        resource.SetLanguage(QStringLiteral("rus"));
        EXPECT_EQ(page->ErrorStr()->Text().toStdString(),
                  QString(c.russian).replace(h, host).toStdString());
        resource.SetLanguage(QStringLiteral("eng"));
    }
}

TEST_F(HomePageOnServer, ARateLimitedStartUpNamesTheLocalResetTimeAndTheTokenHint) {
    const platform::FileTime before = platform::NowUtc();
    // The server announces a reset one hour after the time this is set. The expected text below
    // adds 3600 s to each candidate second between the surrounding clock reads.
    server->ExhaustRateLimit(std::chrono::seconds(3600));
    MakeOnServer();
    Validate();
    const platform::FileTime after = platform::NowUtc();
    ASSERT_EQ(page->ErrorStr()->Key(), "ErrorRateLimited");
    const QStringList args = page->ErrorStr()->Args();
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args[0].toStdString(), "127.0.0.1:" + std::to_string(server->Port()));
    // The reset the server sent (an hour after the fault was set), in the player's own format.
    QStringList candidates;
    for (platform::FileTime t = before - platform::kTicksPerSecond;
         t <= after + platform::kTicksPerSecond; t += platform::kTicksPerSecond)
        candidates << QString::fromStdString(
            platform::FormatUserDateTime(t + 3600 * platform::kTicksPerSecond));
    EXPECT_TRUE(candidates.contains(args[1]))
        << args[1].toStdString() << " not in " << candidates.join(", ").toStdString();
    // The filled-in text must contain the same reset time and the hint that a token raises the
    // limit.
    EXPECT_TRUE(page->ErrorStr()->Text().contains(args[1]));
    EXPECT_TRUE(page->ErrorStr()->Text().contains("(\"accessToken\") raises the limit"));
}

// Pause on the real engine keeps what arrived: the resumed download asks only for the rest.
TEST_F(HomePageOnServer, APausedDownloadResumesWhereItStoppedAndEndsByteExact) {
    MakeOnServer();
    Validate();
    // Slow bodies, held open once started, so the pause comes part-way through.
    server->StallAfter(30'000, std::chrono::seconds(60), 2);
    page->ButtonMainCommand()->execute();
    // Pausing only after a body is streaming ensures some bytes arrived to be kept.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ConcurrentBodies() >= 1; }, kGuardMs));
    page->PauseCommand()->execute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->IsPaused(); }, kGuardMs));
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Resume");
    EXPECT_EQ(page->ErrorStr()->Key(), "");
    // Clearing the log of served requests leaves only the resume's requests for the range check
    // below.
    server->ClearRequests();

    page->ButtonMainCommand()->execute();
    // Resume reads and validates again before downloading; the wait covers all of it, up to Play.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !page->IsBusy() && page->ButtonMainStr()->Key() == "Play"; }, kGuardMs));
    EXPECT_EQ(veltra::test::ReadFile(game.File("bin/a.bin")), whole);
    EXPECT_EQ(veltra::test::ReadFile(game.File("b.bin")), second);
    // A request that starts past the first byte: the bytes before it were kept.
    bool fromTheMiddle = false;
    std::string ranges;
    for (const ServedRequest& r : server->Requests()) {
        ranges += r.path + " " + r.range + "; ";
        // A header beginning "bytes=" has its start offset parsed from the seventh character on.
        // Any start above 0 shows that a transfer resumed past bytes already on disk, while
        // "bytes=0-" would not count.
        if (r.range.rfind("bytes=", 0) == 0 && std::strtoull(r.range.c_str() + 6, nullptr, 10) > 0)
            fromTheMiddle = true;
    }
    EXPECT_TRUE(fromTheMiddle) << ranges;
}

// Repair on the real engine: one flipped byte that the stamps and size do not show is found by
// the full check and fetched again; the file that is right is not asked for.
TEST_F(HomePageOnServer, RepairFindsAFlippedByteAndFetchesOnlyThatFile) {
    MakeOnServer();
    Validate();
    Download();
    ASSERT_EQ(page->ButtonMainStr()->Key(), "Play");
    {
        // One bit of the byte at offset 40,000 of the 70,000-byte file is flipped. The file's
        // times are restored afterwards, so size and stamps still match and only a full content
        // check can see the change.
        platform::File file(game.File("bin/a.bin"), platform::OpenMode::ReadWrite);
        const platform::FileTimes times = file.GetTimes();
        std::byte b{};
        file.ReadAt(40'000, std::span(&b, 1));
        b ^= std::byte{0x20};
        file.WriteAt(40'000, std::span(&b, 1));
        file.SetTimes(times);
    }
    // Only requests made by the repair are recorded from here on.
    server->ClearRequests();
    QStringList statuses;
    QObject::connect(page->ValidationStr(), &RuntimeResourceString::KeyChanged, page.get(),
                     [&] { statuses << page->ValidationStr()->Key(); });
    page->RepairCommand()->execute();
    EXPECT_TRUE(page->IsDownloading());
    ASSERT_TRUE(WaitIdle());
    // The first status change of a repair is the verifying phase, before anything is fetched.
    EXPECT_EQ(statuses.front(), "Verifying");
    EXPECT_EQ(page->ButtonMainStr()->Key(), "Play");
    EXPECT_EQ(page->ErrorStr()->Key(), "");
    EXPECT_TRUE(page->IsGameReady());
    EXPECT_EQ(veltra::test::ReadFile(game.File("bin/a.bin")), whole);
    EXPECT_EQ(veltra::test::ReadFile(game.File("b.bin")), second);
    std::string asked;
    // Requests are filtered to the two asset names. a.bin must be among them, and b.bin must be
    // absent because its content was intact.
    for (const ServedRequest& r : server->Requests())
        if (r.path.find("a.bin") != std::string::npos || r.path.find("b.bin") != std::string::npos)
            asked += r.path + "; ";
    EXPECT_NE(asked.find("a.bin"), std::string::npos) << asked;
    EXPECT_EQ(asked.find("b.bin"), std::string::npos) << "b.bin was right: " << asked;
    EXPECT_TRUE(Logged("# Repair finished: the game files match the release."));
}

TEST_F(HomePageOnServer, ClosingWhileTheStartUpReadWaitsOnASilentServerIsPrompt) {
    // The index body falls silent after one byte for two minutes, and the request's own time
    // limit lies further out still: only closing can end it before the server speaks again.
    server->StallAfter(1, std::chrono::minutes(2));
    apiTimeout = std::chrono::minutes(10);
    MakeOnServer();
    page->ValidateFiles();
    // A guard against hanging only.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->ConcurrentBodies() == 1; }, kGuardMs));
    // Destruction must stop the read without waiting out either the two-minute silence or the
    // ten-minute API limit.
    page.reset();
    // The silent body stays counted until the silence ends: closing did not wait for it.
    EXPECT_EQ(server->ConcurrentBodies(), 1) << "closing waited for the silent server";
}

#endif

// The window: the main button, the status line and the download panel.
class HomeViewTest : public WindowFixture {
protected:
    // The window over a home page with `engine`, once its first validation has ended.
    HomeViewModel& StartWith(std::shared_ptr<FakeFilesEngine> engine,
                             HomeViewModel::Options options = {}) {
        // A new provider per call. Tests that loop over cases reset window and services first,
        // then call this again.
        services = std::make_unique<ServiceProvider>(Settings{}, QStringLiteral("eng"));
        // The window's own home page uses the given fake, shared with the test so the test can
        // script it.
        services->SetEngineFactory([engine] { return std::shared_ptr<FilesEngine>(engine); });
        // The poller interval and beep are forced here whatever options were passed, so only
        // explicit Turn calls move the figures.
        options.pollInterval = std::chrono::hours(1);
        options.beep = [] {};
        services->SetHomeOptions(options);
        main = &services->GetMainViewModel();
        window = MainView::Create(TheApp->Engine(), main);
        window->resize(1000, 600);
        window->show();
        // Waiting for exposure, then for the first validation, then Settle, means every item the
        // tests look up exists and has its final text.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        HomeViewModel& home = services->GetHomeViewModel();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !home.IsBusy(); }, kGuardMs));
        Settle();
        return home;
    }
};

TEST_F(HomeViewTest, ExactlyOneOfButtonAndStatusShowsAndThePanelOnlyWhileDownloading) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel& home = StartWith(engine);

    // Items are found by their object names; all three must exist before their visibility can mean
    // anything.
    QQuickItem* button = Find("mainButton");
    QQuickItem* status = Find("statusLabel");
    QQuickItem* panel = Find("downloadPanel");
    ASSERT_TRUE(button && status && panel);
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(status->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(TextOf("mainButton"), "Start download");

    // Clicks land at the item's centre in window coordinates, so hidden or covered items fail
    // through the asserts that follow.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(button));
    ASSERT_TRUE(engine->WaitStarted());
    Settle();
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(TextOf("statusLabel"), "Downloading...");
    EXPECT_TRUE(panel->isVisible());

    download::ProgressSnapshot s;
    s.phase = download::RunPhase::Downloading;
    s.bytesDone = 512;
    s.bytesTotal = 1000;
    s.bytesPerSecond = 512;
    s.timeLeft = std::chrono::seconds(1);
    s.currentFile = "gamedata/config/system.ltx";
    engine->SetProgress(s);
    home.Poller()->Turn();
    Settle();
    // 512 of 1000 bytes is 51.2%, shown as a whole 51 both on the bar and in its text.
    EXPECT_EQ(TextOf("speedLabel"), "512B/s");
    EXPECT_EQ(TextOf("sizeLabel"), "512B / 1000B");
    EXPECT_EQ(TextOf("currentFileLabel"), "gamedata/config/system.ltx");
    EXPECT_EQ(TextOf("timeLeftLabel"), "1 s left");
    EXPECT_EQ(Find("progressBar")->property("value").toDouble(), 51);
    EXPECT_EQ(TextOf("progressText"), "51%");
    // Verifying and repairing show in the status line, over the same panel.
    s.phase = download::RunPhase::Verifying;
    engine->SetProgress(s);
    home.Poller()->Turn();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Verifying files...");
    EXPECT_TRUE(panel->isVisible());
    // A repairing snapshot with a retry shows the attempt in place of the time left, as downloads
    // do.
    s.phase = download::RunPhase::Repairing;
    s.retryAttempt = 2;
    s.retryAttempts = 5;
    engine->SetProgress(s);
    home.Poller()->Turn();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Repairing files...");
    EXPECT_EQ(TextOf("timeLeftLabel"), "retrying 2/5");

    // Once the run ends with success the panel hides and the button comes back as Play.
    engine->Finish(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !home.IsBusy(); }, kGuardMs));
    Settle();
    EXPECT_TRUE(button->isVisible());
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(TextOf("mainButton"), "Play");
}

TEST_F(HomeViewTest, AFailedStartUpReadShowsTheMessageUnderATryAgainButtonInBothLanguages) {
    auto engine = std::make_shared<FakeFilesEngine>();
    // A bare startup failure carries a cause with no release reason, so the page shows the generic
    // "Could not read the release" sentence.
    engine->startupFails = true;
    HomeViewModel& home = StartWith(engine);
    EXPECT_TRUE(Find("mainButton")->isVisible());
    EXPECT_FALSE(Find("statusLabel")->isVisible());
    EXPECT_TRUE(Find("errorLabel")->isVisible());
    EXPECT_EQ(TextOf("mainButton"), "Try again");
    EXPECT_EQ(TextOf("errorLabel"),
              "Could not read the release. Try again; the log has the details.");
    // The language command re-renders the button and the error text; Settle lets the window catch
    // up.
    main->SetLanguageCommand()->execute(QStringLiteral("rus"));
    Settle();
    EXPECT_EQ(TextOf("mainButton"), QString::fromUtf8("Повторить"));
    EXPECT_EQ(TextOf("errorLabel"),
              QString::fromUtf8("Не удалось получить релиз. Повторите; подробности в логе."));
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));

    // The button reads the release again; this time it works.
    engine->startupFails = false;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("mainButton")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !home.IsBusy(); }, kGuardMs));
    Settle();
    EXPECT_FALSE(Find("errorLabel")->isVisible());
    EXPECT_EQ(TextOf("mainButton"), "Start download");
}

TEST_F(HomeViewTest, TheRateLimitNoticeFitsThePageAtTheSmallestWindowInBothLanguages) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel& home = StartWith(engine);
    // At the window's minimum size, the longest status text must stay inside the page in both
    // languages.
    window->resize(800, 450);  // the window's minimum
    for (const char* lang : {"eng", "rus"}) {
        main->SetLanguageCommand()->execute(QString::fromLatin1(lang));
        // The key is set directly, without a real rate-limit wait, so only the layout of its text
        // is tested.
        home.ValidationStr()->SetKey(QStringLiteral("RateLimited"));
        Settle(200);
        QQuickItem* label = Find("statusLabel");
        ASSERT_TRUE(label && label->isVisible()) << lang;
        // Both rectangles are mapped to scene coordinates so that the page and the label, in
        // different parents, can be compared.
        const QRectF pageRect =
            Host()->mapRectToScene(QRectF(0, 0, Host()->width(), Host()->height()));
        const QRectF text = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
        EXPECT_GE(text.left(), pageRect.left()) << lang << ": the notice is cut off on the left";
        EXPECT_LE(text.right(), pageRect.right()) << lang << ": the notice is cut off on the right";
        // A height above 40 px is taken as proof that the text wrapped onto more than one line.
        EXPECT_GT(text.height(), 40) << lang << ": the notice should wrap onto a second line";
    }
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));
}

// The release panel and the download's size sit clear of the window buttons and of each other,
// at the smallest window and maximized, in both languages; the notes open and close.
TEST_F(HomeViewTest, TheReleasePanelAndTheDownloadInfoStayClearOfTheWindowButtons) {
    auto engine = std::make_shared<FakeFilesEngine>();
    // Summary is built from a tag, a long name, notes and a zero time. The title is shown as the
    // name followed by the tag in brackets.
    engine->summary = {"v1.4", "The long awaited spring patch with a name that goes on",
                       "- one\n- two", 0};
    // Three MiB to download, shown as "3.00 MB".
    engine->total = 3 * 1024 * 1024;
    HomeViewModel& home = StartWith(engine);
    EXPECT_EQ(TextOf("releaseTitle"),
              "The long awaited spring patch with a name that goes on (v1.4)");
    const auto sceneRect = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    for (const QSize size : {QSize(800, 450), QSize(1920, 1080)}) {
        for (const char* lang : {"eng", "rus"}) {
            main->SetLanguageCommand()->execute(QString::fromLatin1(lang));
            window->resize(size);
            Settle(100);
            QQuickItem* toolbar = Find("toolbar");
            // The rightmost 100 px of the toolbar is treated as the window buttons' area, which
            // none of the listed items may overlap.
            const QRectF buttons =
                toolbar->mapRectToScene(QRectF(toolbar->width() - 100, 0, 100, toolbar->height()));
            for (const char* name : {"releaseTitle", "releaseNotesButton", "openGameFolderButton",
                                     "openLogFolderButton", "downloadInfoLabel", "mainButton"}) {
                QQuickItem* item = Find(name);
                ASSERT_NE(item, nullptr) << name;
                EXPECT_TRUE(item->isVisible()) << name;
                EXPECT_FALSE(sceneRect(item).intersects(buttons))
                    << name << " at " << size.width() << " " << lang;
            }
            EXPECT_FALSE(
                sceneRect(Find("openLogFolderButton")).intersects(sceneRect(Find("mainButton"))));
            EXPECT_FALSE(
                sceneRect(Find("downloadInfoLabel")).intersects(sceneRect(Find("mainButton"))));
        }
    }
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));
    // The free space is the disk's own (others write to it meanwhile): only its place is checked.
    const QString info = TextOf("downloadInfoLabel");
    // Only the start and end of the text are checked; the free-space figure comes from the real
    // disk.
    EXPECT_TRUE(info.startsWith("3.00 MB to download, ") && info.endsWith(" free"))
        << info.toStdString();
    EXPECT_FALSE(Find("releaseNotes")->isVisible());
    // The notes button toggles the notes: the first click shows the summary's notes text, the
    // second hides them.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("releaseNotesButton")));
    EXPECT_TRUE(Find("releaseNotes")->isVisible());
    EXPECT_EQ(Find("releaseNotesText")->property("text").toString(), "- one\n- two");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("releaseNotesButton")));
    EXPECT_FALSE(Find("releaseNotes")->isVisible());
    (void)home;
}

// The window's stop (on closing it and on a stop signal) reaches every page's work through its
// stop tokens and returns once all of it has ended: the running download and a screenshot
// conversion of the saves page.
TEST_F(HomeViewTest, TheWindowsStopEndsEveryPagesWorkBeforeItReturns) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel& home = StartWith(engine);
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    // The latch holds the test until the conversion is running, so StopWork meets work in progress
    // rather than work not yet started.
    std::latch converting(1);
    std::atomic<bool> conversionStopped{false};
    services->GetLoadViewModel().Conversions().Run<int>(
        [&](std::stop_token stop) {
            std::promise<void> stopped;
            const std::stop_callback onStop(stop, [&] { stopped.set_value(); });
            converting.count_down();
            stopped.get_future().wait();
            conversionStopped = true;
            return 0;
        },
        {});
    converting.wait();
    // StopWork must stop both the download and the conversion, and return only after both ended.
    services->StopWork();
    EXPECT_TRUE(conversionStopped.load());
    EXPECT_FALSE(engine->Running());
    EXPECT_GE(engine->stops.load(), 1);
    Settle();
    // As with the page's own stop, a stopped download is not shown as ended or failed.
    EXPECT_TRUE(home.IsDownloading()) << "nothing is shown after the stop";
    EXPECT_EQ(home.ErrorStr()->Key(), "");
}

// Pause stops the download in order and shows how far it got; the main button resumes it (a
// fresh read and validation, then the download goes on). Cancel goes back to the offer.
TEST_F(HomeViewTest, PauseResumeAndCancelADownload) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel& home = StartWith(engine);
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    engine->Downloading(400, 1000);
    Settle();
    EXPECT_TRUE(Find("pauseButton")->isVisible());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("pauseButton")));
    // Pausing must both set the paused state and end the downloading state; Eventually polls for
    // both.
    ASSERT_TRUE(Eventually([&] { return home.IsPaused() && !home.IsDownloading(); }));
    Settle();
    EXPECT_EQ(TextOf("mainButton"), "Resume");
    EXPECT_TRUE(Find("downloadInfoLabel")->isVisible());
    // The pause text uses the figures from the last progress: 400 of 1000 bytes is 40%.
    EXPECT_EQ(TextOf("downloadInfoLabel"),
              "Paused at 40% (400 B of 1000 B). Nothing downloaded is lost.");
    EXPECT_FALSE(Find("errorLabel")->isVisible());
    main->SetLanguageCommand()->execute(QStringLiteral("rus"));
    Settle();
    EXPECT_EQ(TextOf("downloadInfoLabel"),
              QString::fromUtf8("Пауза на 40% (400 B из 1000 B). Скачанное не пропадёт."));
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));

    // Resume goes through a fresh read and validation before the download starts again.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("mainButton")));
    // Read and validation first (on the UI thread's turns), then the download.
    ASSERT_TRUE(Eventually([&] { return home.IsDownloading(); }))
        << "resume reads, validates and downloads again";
    ASSERT_TRUE(engine->WaitStarted());
    EXPECT_FALSE(home.IsPaused());
    Settle();
    // Cancel ends the run without an error and returns to the plain download offer.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("cancelButton")));
    ASSERT_TRUE(Eventually([&] { return !home.IsDownloading() && !home.IsBusy(); }));
    Settle();
    EXPECT_FALSE(home.IsPaused());
    EXPECT_EQ(home.ButtonMainStr()->Key(), "StartDownload");
    EXPECT_EQ(home.ErrorStr()->Key(), "");
    // The first 20 characters, "1000 B to download, ", hold the size; the free-space part that
    // follows depends on the real disk.
    EXPECT_EQ(TextOf("downloadInfoLabel").left(20), "1000 B to download, ");

    // After a cancel, the main button starts a new run, which the fake lets end with success.
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    engine->Finish(true);
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    EXPECT_EQ(home.ButtonMainStr()->Key(), "Play");
}

// Closing the window mid-download asks first, whether from the close button or the system; the
// player may keep downloading or close (the download then stops in order and resumes next time).
TEST_F(HomeViewTest, ClosingDuringADownloadAsksFirst) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel& home = StartWith(engine);
    // Not downloading: the window closes at once.
    EXPECT_TRUE(main->requestClose());
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    Settle();

    // With a download running, the close button shows a confirmation instead of closing.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("closeButton")));
    Settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(Find("closeConfirmation")->isVisible());
    EXPECT_EQ(TextOf("closeQuestion"),
              "A download is running. Close the launcher? Nothing downloaded is lost: it goes on "
              "from here next time.");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("cancelCloseButton")));
    Settle();
    EXPECT_FALSE(Find("closeConfirmation")->isVisible());
    EXPECT_TRUE(home.IsDownloading());

    // A close request from outside the window is held the same way and shows the same
    // confirmation.
    window->close();  // as the system would
    Settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(Find("closeConfirmation")->isVisible());
    // Confirming closes the window; Eventually waits, since the close comes only after the
    // download stops.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("confirmCloseButton")));
    EXPECT_TRUE(Eventually([&] { return !window->isVisible(); }));
}

// "Play" without an engine executable: the page says where the game was expected and what to
// do, the log has it once, and the launcher stays open.
TEST_F(HomeViewTest, PlayWithoutTheEngineSaysWhereItWasExpectedAndKeepsTheWindow) {
    auto engine = std::make_shared<FakeFilesEngine>();
    // Validation reports nothing to do, so the button offers Play although the folder has no
    // engine executable.
    engine->states = FileStates::NoFiles;
    HomeViewModel& home = StartWith(engine);
    ASSERT_EQ(home.ButtonMainStr()->Key(), "Play");
    // The expected path is the bin folder and the engine's file name, the place the launcher looks
    // for the game.
    const std::string expected =
        StaticGlobals::Locations::BinDir() + "/" + StaticGlobals::Names::EngineExe();
    std::vector<std::string> lines;
    {
        veltra::test::LogCapture capture;
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("mainButton")));
        lines = capture.Lines();
    }
    // The missing executable is reported as a page error; the command itself records no failure.
    EXPECT_EQ(home.ButtonMainCommand()->Failures(), 0);
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "! The game could not be started: Game executable not found: " + expected});
    Settle();
    EXPECT_TRUE(Find("errorLabel")->isVisible());
    EXPECT_EQ(TextOf("errorLabel").toStdString(), "The game was not found at " + expected +
                                                      ". Start the launcher in the game's folder.");
    EXPECT_TRUE(window->isVisible());
    // The log page is one click away.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("openLogButton")));
    EXPECT_EQ(main->CurrentPage(), main->LogVM());
}

// The failed state: the cause in one sentence, and three ways on: the main button tries again,
// Open log shows the log page, Open settings opens the settings file (made with the defaults
// first when there is none; its folder when no program opens it).
TEST_F(HomeViewTest, TheFailedStateOffersTryAgainOpenLogAndOpenSettings) {
    TempDir dir;
    const std::string file = dir.File("veltra-launcher.json");
    QStringList opened;
    bool fileOpens = true;
    HomeViewModel::Options options;
    options.settingsFile = file;
    // Opening a .json path throws while fileOpens is false, standing in for a system with no
    // program for the file. The page must fall back to opening its folder.
    options.openPath = [&](const QString& path) {
        if (path.endsWith(".json") && !fileOpens) throw std::runtime_error("no program for .json");
        opened << path;
    };
    auto engine = std::make_shared<FakeFilesEngine>();
    // A release error with the NotFound reason keeps the page in the failed state with its three
    // actions.
    engine->startupCause =
        std::make_exception_ptr(ReleaseError(ReleaseFailure::NotFound, "404", "127.0.0.1:8080"));
    HomeViewModel& home = StartWith(engine, options);

    const auto sceneRect = [](QQuickItem* item) {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    };
    struct Captions {
        const char* lang;
        QString tryAgain, openLog, openSettings;
    };
    // Both languages' captions are checked, and so is the layout, since the Russian captions are
    // longer.
    for (const Captions& c :
         {Captions{"eng", "Try again", "Open log", "Open settings"},
          Captions{"rus", QString::fromUtf8("Повторить"), QString::fromUtf8("Открыть лог"),
                   QString::fromUtf8("Открыть настройки")}}) {
        main->SetLanguageCommand()->execute(QString::fromLatin1(c.lang));
        Settle();
        EXPECT_EQ(TextOf("mainButton"), c.tryAgain) << c.lang;
        EXPECT_EQ(TextOf("openLogButton"), c.openLog) << c.lang;
        EXPECT_EQ(TextOf("openSettingsButton"), c.openSettings) << c.lang;
        for (const char* name : {"mainButton", "errorLabel", "openLogButton", "openSettingsButton"})
            EXPECT_TRUE(Find(name)->isVisible()) << name;
        // One above the other, side by side: none covers another.
        EXPECT_FALSE(sceneRect(Find("mainButton")).intersects(sceneRect(Find("errorLabel"))));
        EXPECT_FALSE(sceneRect(Find("errorLabel")).intersects(sceneRect(Find("failedActions"))));
        EXPECT_FALSE(
            sceneRect(Find("openLogButton")).intersects(sceneRect(Find("openSettingsButton"))));
    }
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));
    Settle();

    // No settings file yet: made with the defaults, then opened.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("openSettingsButton")));
    EXPECT_EQ(opened, QStringList{QString::fromStdString(file)});
    EXPECT_EQ(veltra::test::ReadFile(file), Settings::DefaultDocument());
    // A file that no program opens: its folder instead; the file is left as it is.
    dir.Write("veltra-launcher.json", R"({"repository": "team/game"})");
    fileOpens = false;
    home.OpenSettingsCommand()->execute();
    EXPECT_EQ(opened,
              QStringList({QString::fromStdString(file), QString::fromStdString(dir.Str())}));
    EXPECT_EQ(veltra::test::ReadFile(file), R"({"repository": "team/game"})");
    EXPECT_EQ(home.OpenSettingsCommand()->Failures(), 0);

    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("openLogButton")));
    EXPECT_EQ(main->CurrentPage(), main->LogVM());
    main->GoToHomeCommand()->execute();
    Settle(300);

    // Try again reads the release anew; now it is there.
    engine->startupCause = nullptr;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("mainButton")));
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    Settle();
    EXPECT_EQ(TextOf("mainButton"), "Start download");
    EXPECT_FALSE(Find("errorLabel")->isVisible());
    EXPECT_FALSE(Find("failedActions")->isVisible());
}

// Every failure the page can show, as the player reads it in either language: what went wrong
// and what to do next, with its host, paths, sizes and times filled in.
TEST_F(HomeViewTest, EachFailureSaysWhatToDoNextInBothLanguages) {
    const platform::FileTime reset = 1'900'000'000LL * platform::kTicksPerSecond;
    const std::string at = platform::FormatUserDateTime(reset);
    // Builds a release error with the given reason, a fixed host "api.example:8443" and an
    // optional reset time, ready to be thrown from start-up.
    const auto release = [](ReleaseFailure reason,
                            std::optional<platform::FileTime> when = std::nullopt) {
        return std::make_exception_ptr(ReleaseError(reason, "log text", "api.example:8443", when));
    };
    // Builds an index refusal with offered version 6 and installed version 7; the downgrade text
    // names both numbers.
    const auto refused = [](IndexRefusal reason, std::optional<platform::FileTime> expires = {}) {
        return std::make_exception_ptr(IndexRefusedError(reason, 6, 7, expires));
    };
    // The stage picks how the failure is produced: from start-up, from validation, from a failed
    // download, or from a free-space check before a download.
    enum class Stage { Startup, Validation, Download, DiskSpace };
    struct Case {
        const char* name;
        Stage stage;
        std::exception_ptr cause;
        std::string english, russian;
    };
    const std::vector<Case> cases = {
        {"no repository", Stage::Startup, release(ReleaseFailure::NotConfigured),
         "No release repository is set: add \"repository\": \"owner/name\" to "
         "veltra-launcher.json.",
         "Не указан репозиторий релиза: добавьте \"repository\": \"owner/name\" в "
         "veltra-launcher.json."},
        {"not found", Stage::Startup, release(ReleaseFailure::NotFound),
         "api.example:8443 has no such repository or no release tagged OBT. Check \"repository\" "
         "in veltra-launcher.json.",
         "На api.example:8443 нет такого репозитория или релиза с тегом OBT. Проверьте "
         "\"repository\" в veltra-launcher.json."},
        {"token refused", Stage::Startup, release(ReleaseFailure::TokenRefused),
         "api.example:8443 refused the access token. Renew it, or remove \"accessToken\" from "
         "veltra-launcher.json.",
         "api.example:8443 отклонил токен доступа. Обновите его или удалите \"accessToken\" из "
         "veltra-launcher.json."},
        {"rate limit", Stage::Startup, release(ReleaseFailure::RateLimited, reset),
         "api.example:8443 allows no more requests until " + at +
             ". Try again then; an access token (\"accessToken\") raises the limit.",
         "api.example:8443 не принимает запросы до " + at +
             ". Повторите позже; токен доступа (\"accessToken\") повышает лимит."},
        {"rate limit, no time", Stage::Startup, release(ReleaseFailure::RateLimited),
         "api.example:8443 allows no more requests for now. Try again later; an access token "
         "(\"accessToken\") raises the limit.",
         "api.example:8443 пока не принимает запросы. Повторите позже; токен доступа "
         "(\"accessToken\") повышает лимит."},
        {"offline", Stage::Startup, release(ReleaseFailure::Unreachable),
         "No answer from api.example:8443. Check the internet connection, then try again.",
         "Нет ответа от api.example:8443. Проверьте подключение к интернету и повторите."},
        {"server error", Stage::Startup, release(ReleaseFailure::ServerError),
         "api.example:8443 has a problem right now. Try again in a few minutes.",
         "У api.example:8443 сейчас неполадки. Повторите через несколько минут."},
        {"no index", Stage::Startup, release(ReleaseFailure::NoIndex),
         "The release has no file list (index.json) yet. Try again later.",
         "В релизе пока нет списка файлов (index.json). Повторите позже."},
        {"bad index", Stage::Startup, release(ReleaseFailure::BadIndex),
         "The release's file list (index.json) could not be read. Try again later or tell the mod "
         "team.",
         "Не удалось прочитать список файлов релиза (index.json). Повторите позже или сообщите "
         "команде мода."},
        {"other release failure", Stage::Startup, release(ReleaseFailure::Other),
         "Could not read the release. Try again; the log has the details.",
         "Не удалось получить релиз. Повторите; подробности в логе."},
        {"unsigned index", Stage::Startup, refused(IndexRefusal::Unsigned),
         "The release's file list carries no signature, but the settings require one. Nothing "
         "was changed; tell the mod team.",
         "Список файлов релиза не подписан, а настройки требуют подпись. Ничего не изменено; "
         "сообщите команде мода."},
        {"bad signature", Stage::Startup, refused(IndexRefusal::BadSignature),
         "The release's file list is not signed by the mod team's key: it may have been tampered "
         "with. Nothing was changed; tell the mod team.",
         "Список файлов релиза не подписан ключом команды мода: возможно, он подделан. Ничего не "
         "изменено; сообщите команде мода."},
        {"expired index", Stage::Startup, refused(IndexRefusal::Expired, reset),
         "The release's file list expired on " + at +
             ". Nothing was changed; to install it anyway, run veltra update --allow-downgrade.",
         "Срок действия списка файлов релиза истёк " + at +
             ". Ничего не изменено; чтобы всё же установить его, выполните veltra update "
             "--allow-downgrade."},
        {"downgrade", Stage::Startup, refused(IndexRefusal::Downgrade),
         "The release offers version 6, older than version 7 installed before. Nothing was "
         "changed; to install it anyway, run veltra update --allow-downgrade.",
         "Релиз предлагает версию 6, старее ранее установленной версии 7. Ничего не изменено; "
         "чтобы всё же установить её, выполните veltra update --allow-downgrade."},
        {"validation", Stage::Validation, nullptr,
         "Could not check the game files. Close the game and retry.",
         "Не удалось проверить файлы игры. Закройте игру и повторите."},
        {"download", Stage::Download, nullptr,
         "The download did not finish; what arrived is kept. Try again; the log says which files "
         "failed.",
         "Скачивание не завершено; скачанное сохранено. Повторите; в логе указано, какие файлы не "
         "скачались."},
        {"disk space", Stage::DiskSpace, nullptr,
         "Not enough free space in GAME: 1000 B needed, 10 B free. Free some space, then try "
         "again.",
         "Недостаточно места в GAME: нужно 1000 B, свободно 10 B. Освободите место и повторите."},
    };
    // Each case gets a new game folder, fake engine and window, so one case's failure state cannot
    // carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir game;
        auto engine = std::make_shared<FakeFilesEngine>();
        engine->startupCause = c.cause;
        engine->validationThrows = c.stage == Stage::Validation;
        HomeViewModel::Options options;
        options.gameFolder = game.Str();
        // Ten free bytes are fewer than the fake's 1000 to download, which produces the disk-space
        // refusal; every other case sees enough space.
        options.freeSpace = [&c] { return c.stage == Stage::DiskSpace ? 10 : 1'000'000; };
        HomeViewModel& home = StartWith(engine, options);
        // Download and disk-space failures need the main button pressed after a successful
        // start-up. Only the download case reaches the fake's DownloadInvalid and needs releasing
        // with false.
        if (c.stage == Stage::Download || c.stage == Stage::DiskSpace) {
            home.ButtonMainCommand()->execute();
            if (c.stage == Stage::Download) {
                ASSERT_TRUE(engine->WaitStarted());
                engine->Finish(false);
            }
            ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
        }
        for (const bool russian : {false, true}) {
            main->SetLanguageCommand()->execute(russian ? QStringLiteral("rus")
                                                        : QStringLiteral("eng"));
            Settle();
            QString expected = QString::fromStdString(russian ? c.russian : c.english);
            // The placeholder is replaced with this case's temporary game folder, which the
            // disk-space text names.
            expected.replace(QStringLiteral("GAME"), QString::fromStdString(game.Str()));
            EXPECT_TRUE(Find("errorLabel")->isVisible());
            EXPECT_EQ(TextOf("errorLabel").toStdString(), expected.toStdString());
            EXPECT_TRUE(Find("mainButton")->isVisible());
            EXPECT_EQ(TextOf("mainButton"), russian ? QString::fromUtf8("Повторить") : "Try again");
            EXPECT_TRUE(Find("failedActions")->isVisible());
        }
        main->SetLanguageCommand()->execute(QStringLiteral("eng"));
        // The window goes before the services it displays; the next StartWith builds both anew.
        window.reset();
        services.reset();
    }
}

// A validation that finds files missing after the game was complete: the page offers the update
// and the main button downloads, instead of starting an incomplete game.
TEST_F(HomeViewTest, AGameFoundIncompleteAgainIsNoLongerReady) {
    auto engine = std::make_shared<FakeFilesEngine>();
    // The first validation reports nothing to do, so the game starts ready.
    engine->states = FileStates::NoFiles;
    HomeViewModel& home = StartWith(engine);
    ASSERT_TRUE(home.IsGameReady());
    // A later validation finding files missing must clear readiness on the page and in the shared
    // game session.
    engine->states = FileStates::NeedUpdate;
    home.ValidateFiles();
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    Settle();
    EXPECT_FALSE(home.IsGameReady());
    EXPECT_FALSE(services->GetGameSession().IsGameReady()) << "the saves page reads it too";
    EXPECT_EQ(TextOf("mainButton"), "Update");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("mainButton")));
    ASSERT_TRUE(engine->WaitStarted());
    engine->Finish(true);
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    EXPECT_TRUE(home.IsGameReady());
}

// Repair: every byte checked ("Verifying files..."), then only what differs downloaded
// ("Repairing files..." over the same panel); a check that finds nothing downloads nothing.
TEST_F(HomeViewTest, RepairChecksEveryByteThenDownloadsWhatDiffers) {
    // With nothing to download, the main button offers Play and the repair button is visible.
    auto engine = std::make_shared<FakeFilesEngine>();
    engine->states = FileStates::NoFiles;
    engine->summary = {"v1.4", "Spring patch", "", 0};
    HomeViewModel& home = StartWith(engine);
    ASSERT_EQ(TextOf("mainButton"), "Play");
    EXPECT_TRUE(Find("repairButton")->isVisible());
    EXPECT_EQ(TextOf("repairButton"), "Repair");

    // Nothing differs: back to Play, nothing downloaded.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("repairButton")));
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    EXPECT_EQ(engine->fullChecks.load(), 1);
    EXPECT_FALSE(engine->WaitStartedWithin(std::chrono::milliseconds(0)));
    EXPECT_EQ(home.ButtonMainStr()->Key(), "Play");
    EXPECT_TRUE(home.IsGameReady());

    // One file differs: checked, then fetched.
    engine->verifyStates = FileStates::NeedUpdate;
    download::ProgressSnapshot s;
    s.phase = download::RunPhase::Verifying;
    s.bytesDone = 300;
    s.bytesTotal = 1000;
    s.currentFile = "db/gamedata.db0";
    engine->SetProgress(s);
    home.RepairCommand()->execute();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Verifying files...");
    EXPECT_FALSE(Find("repairButton")->isVisible()) << "no second repair while one runs";
    EXPECT_TRUE(Find("downloadPanel")->isVisible());
    // The repair's download is running in the fake. A turn showing the Verifying snapshot keeps
    // the verifying status and the file.
    ASSERT_TRUE(engine->WaitStarted());
    home.Poller()->Turn();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Verifying files...");
    EXPECT_EQ(TextOf("currentFileLabel"), "db/gamedata.db0");
    // A downloading phase during a repair reads as repairing, and 600 of 1000 bytes shows as 60%.
    s.phase = download::RunPhase::Downloading;
    s.bytesDone = 600;
    engine->SetProgress(s);
    home.Poller()->Turn();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Repairing files...");
    main->SetLanguageCommand()->execute(QStringLiteral("rus"));
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), QString::fromUtf8("Восстановление файлов..."));
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));
    EXPECT_EQ(TextOf("progressText"), "60%");
    engine->Finish(true);
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    Settle();
    // Two repairs ran, so two full checks in total.
    EXPECT_EQ(engine->fullChecks.load(), 2);
    EXPECT_EQ(TextOf("mainButton"), "Play");
    EXPECT_TRUE(home.IsGameReady());

    // A plain download afterwards is a download again, not a repair.
    engine->states = FileStates::NeedUpdate;
    home.ValidateFiles();
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    home.Poller()->Turn();
    Settle();
    EXPECT_EQ(TextOf("statusLabel"), "Downloading...");
    EXPECT_EQ(engine->fullChecks.load(), 2);
    engine->Finish(true);
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
}

// The bandwidth limit: from the settings at start, typed in the window while a download runs
// (the engine gets it at once), and given to every new engine (a resume reads afresh).
TEST_F(HomeViewTest, TheDownloadLimitAppliesAtOnceAndToEveryNewEngine) {
    auto engine = std::make_shared<FakeFilesEngine>();
    HomeViewModel::Options options;
    // A limit from the settings, in KiB/s; the first engine receives it when the page starts.
    options.downloadLimit = 512;
    HomeViewModel& home = StartWith(engine, options);
    EXPECT_EQ(engine->limit.load(), 512u);
    EXPECT_TRUE(Find("downloadLimitRow")->isVisible());
    EXPECT_EQ(TextOf("downloadLimitField"), "512");

    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    Settle();
    QQuickItem* field = Find("downloadLimitField");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(field));
    ASSERT_TRUE(field->hasActiveFocus());
    // Ctrl+A selects the field's text so that the typed digits replace it; Return commits the
    // value.
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    const auto type = [&](const char* keys) {
        for (const char* k = keys; *k != '\0'; ++k) QTest::keyClick(window.get(), *k);
    };
    type("2048");
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(home.DownloadLimit(), 2048);
    EXPECT_EQ(engine->limit.load(), 2048u) << "the running download gets it at once";
    // Not a number: the field keeps the limit in force.
    QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier);
    type("abc");
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(home.DownloadLimit(), 2048);

    // Paused, the next engine (a fresh read for the resume) starts with the limit.
    engine->limit = 0;
    home.PauseCommand()->execute();
    ASSERT_TRUE(Eventually([&] { return home.IsPaused(); }));
    EXPECT_EQ(engine->limit.load(), 2048u);
    home.ButtonMainCommand()->execute();
    ASSERT_TRUE(Eventually([&] { return home.IsDownloading(); }));
    EXPECT_EQ(engine->limit.load(), 2048u);

    main->SetLanguageCommand()->execute(QStringLiteral("rus"));
    Settle();
    EXPECT_EQ(Find("downloadLimitRow")->childItems().front()->property("text").toString(),
              QString::fromUtf8("Ограничение скорости, КБ/с (0: нет)"));
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));

    // No limit: 0.
    home.SetDownloadLimit(0);
    EXPECT_EQ(engine->limit.load(), 0u);
    EXPECT_EQ(TextOf("downloadLimitField"), "0");
    ASSERT_TRUE(engine->WaitStarted());
    engine->Finish(true);
    ASSERT_TRUE(Eventually([&] { return !home.IsBusy(); }));
    Settle();
    EXPECT_EQ(TextOf("mainButton"), "Play");
    // The limit row shows only while something is left to download, so it hides once the game is
    // ready to play.
    EXPECT_FALSE(Find("downloadLimitRow")->isVisible()) << "nothing left to download";
}

}  // namespace
}  // namespace veltra::ui::test
