// No text under the window buttons: every page, in each of the home page's states, at the
// smallest window and maximized, in both languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "ViewModels/home_view_model.h"
#include "app/logger.h"
#include "fake_files_engine.h"
#include "platform/platform.h"
#include "release/github_manager.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

namespace fs = std::filesystem;

// Drives the home page through each of its states, then the saves, log and settings pages, and
// fails if any visible text overlaps the right-hand 100 units of the toolbar.
class LayoutTest : public WindowFixture {
protected:
    // Writes one .sav and copies a .dds fixture under the same base name into the temporary saves
    // directory, so the saves page has a save with a screenshot to show.
    void SetUp() override {
        // One save with a long name and its screenshot, so the saves page has all it shows.
        const std::string name = "a save with a name long enough to reach across the page";
        std::ofstream(saves.File(name + ".sav")) << "save";
        fs::copy_file(std::string(VELTRA_SAVES_FIXTURES) + "/bgra32.dds",
                      saves.File(name + ".dds"));
    }

    // Builds the services by hand so a fake engine can be injected. The hour-long poll interval
    // means the poller only turns when the test calls Turn(), and beep and openPath are no-ops.
    // Returns once the window is exposed and the home page is no longer busy.
    void StartWith(std::shared_ptr<FakeFilesEngine> engine) {
        services = std::make_unique<ServiceProvider>(Settings{}, QStringLiteral("eng"));
        // The factory captures the shared pointer, so every call returns the same fake engine and
        // the test can drive the downloads it runs.
        services->SetEngineFactory([engine] { return std::shared_ptr<FilesEngine>(engine); });
        services->SetSavedGamesDir(QString::fromStdString(saves.Str()));
        HomeViewModel::Options options;
        options.pollInterval = std::chrono::hours(1);
        options.beep = [] {};
        options.openPath = [](const QString&) {};
        services->SetHomeOptions(options);
        main = &services->GetMainViewModel();
        window = MainView::Create(TheApp->Engine(), main);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        home = &services->GetHomeViewModel();
        ASSERT_TRUE(Eventually([&] { return !home->IsBusy(); }));
    }

    // The part of `item` a player can see: its rectangle cut by every clipping ancestor.
    static QRectF Seen(QQuickItem* item) {
        // Maps the item's own rectangle to scene coordinates, then intersects it with each
        // clipping ancestor. For example, a 500-wide text inside a 300-wide clipping parent keeps
        // at most the 300-wide overlap, and no overlap at all gives an empty rectangle.
        QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        for (QQuickItem* up = item->parentItem(); up != nullptr; up = up->parentItem())
            if (up->clip()) rect &= up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
        return rect;
    }

    // Every visible item with a text below `item`, with where it is seen.
    static void CollectTexts(QQuickItem* item, std::vector<std::pair<QString, QRectF>>& found) {
        // An invisible or fully transparent item is pruned together with all its children. An item
        // with no "text" property yields an invalid QVariant and is not recorded, but its children
        // are still visited.
        if (item == nullptr || !item->isVisible() || item->opacity() == 0) return;
        const QVariant text = item->property("text");
        if (text.isValid() && !text.toString().trimmed().isEmpty()) {
            const QRectF seen = Seen(item);
            if (!seen.isEmpty()) found.emplace_back(text.toString(), seen);
        }
        for (QQuickItem* child : item->childItems()) CollectTexts(child, found);
    }

    // Checks the page shown now at both sizes in both languages; `where` names the state.
    void ExpectNothingUnderTheButtons(const std::string& where,
                                      const std::function<void()>& show = {}) {
        // The sizes are the smallest window and a maximized one; each language is checked at each
        // size, which makes four passes per state.
        for (const QSize size : {QSize(800, 450), QSize(1920, 1080)}) {
            for (const char* lang : {"eng", "rus"}) {
                // The language is switched through the same command the user's choice goes
                // through, before the resize and the optional show step.
                main->SetLanguageCommand()->execute(QString::fromLatin1(lang));
                window->resize(size);
                if (show) show();
                // The page's cross-fade has ended and its texts are there (the log's lines
                // arrive on the event loop).
                std::vector<std::pair<QString, QRectF>> texts;
                // The predicate clears and refills `texts` on every try, so it only passes once
                // the current view is fully opaque and holds at least one text, or it gives up
                // after 10000.
                EXPECT_TRUE(Eventually(
                    [&] {
                        QQuickItem* view = Host()->currentView();
                        texts.clear();
                        if (view == nullptr || view->opacity() < 1) return false;
                        CollectTexts(view, texts);
                        return !texts.empty();
                    },
                    10000))
                    << where;
                Settle(100);  // the layout after the resize
                texts.clear();
                // Collected again after Settle, because the rectangles gathered while waiting can
                // predate the layout for the new size.
                CollectTexts(Host()->currentView(), texts);
                QQuickItem* toolbar = Find("toolbar");
                // The button area is the toolbar's rightmost 100 units across its full height, in
                // scene coordinates, so it can be compared with the texts' scene rectangles.
                const QRectF buttons = toolbar->mapRectToScene(
                    QRectF(toolbar->width() - 100, 0, 100, toolbar->height()));
                for (const auto& [text, rect] : texts)
                    EXPECT_FALSE(rect.intersects(buttons))
                        << where << ", " << size.width() << "x" << size.height() << " " << lang
                        << ": \"" << text.toStdString() << "\" lies under the window buttons";
            }
        }
        // Leaves English selected so the next state starts from the same language.
        main->SetLanguageCommand()->execute(QStringLiteral("eng"));
    }

    veltra::test::TempDir saves;
    HomeViewModel* home = nullptr;
};

TEST_F(LayoutTest, NoTextLiesUnderTheWindowButtonsOnAnyPageInAnyState) {
    auto engine = std::make_shared<FakeFilesEngine>();
    // A long title and long notes widen the texts, and the time is 1,700,000,000 seconds converted
    // to platform ticks.
    engine->summary = {"v1.4",
                       "The long awaited spring patch with a name that goes on and on and on",
                       "## What's new\n\n- a line long enough to wrap across the whole notes panel "
                       "of the home page and further",
                       1'700'000'000LL * platform::kTicksPerSecond};
    engine->total = 3 * 1024 * 1024;
    StartWith(engine);

    ExpectNothingUnderTheButtons("home, download offered");
    ExpectNothingUnderTheButtons("home, release notes open",
                                 [&] { Find("releaseNotes")->setVisible(true); });
    // Hidden again so the release notes do not carry into the states that follow.
    Find("releaseNotes")->setVisible(false);

    home->ButtonMainCommand()->execute();
    ASSERT_TRUE(engine->WaitStarted());
    // The snapshot shows 1 MiB of 3 MiB done at 300 KiB per second, 2 h 5 min left, with a long
    // file path; Turn polls it once, so the home page shows it.
    download::ProgressSnapshot s;
    s.phase = download::RunPhase::Downloading;
    s.bytesDone = 1024 * 1024;
    s.bytesTotal = 3 * 1024 * 1024;
    s.bytesPerSecond = 300 * 1024;
    s.timeLeft = std::chrono::seconds(2 * 3600 + 5 * 60);
    s.currentFile = "gamedata/levels/the_flooded_mine_with_a_long_name/level.geom.part_12";
    engine->SetProgress(s);
    home->Poller()->Turn();
    ExpectNothingUnderTheButtons("home, downloading");
    // Verifying and repairing reuse the same byte counts and change only the phase.
    for (const download::RunPhase phase :
         {download::RunPhase::Verifying, download::RunPhase::Repairing}) {
        s.phase = phase;
        engine->SetProgress(s);
        home->Poller()->Turn();
        ExpectNothingUnderTheButtons(phase == download::RunPhase::Verifying ? "home, verifying"
                                                                            : "home, repairing");
    }
    s.phase = download::RunPhase::Downloading;
    s.retryAttempt = 2;
    s.retryAttempts = 12;
    // A rate-limit wait one hour ahead; the assertion on the next lines confirms the home page
    // switched to the RateLimitedUntil status before the layout is checked.
    s.waitingForRateLimitUntil = std::chrono::system_clock::now() + std::chrono::hours(1);
    engine->SetProgress(s);
    home->Poller()->Turn();
    ASSERT_EQ(home->ValidationStr()->Key(), "RateLimitedUntil");
    ExpectNothingUnderTheButtons("home, waiting for the rate limit");

    home->PauseCommand()->execute();
    ASSERT_TRUE(Eventually([&] { return home->IsPaused(); }));
    ExpectNothingUnderTheButtons("home, paused");

    // Resume: a new read and validation on the UI thread's turns, then the download.
    home->ButtonMainCommand()->execute();
    ASSERT_TRUE(Eventually([&] { return home->IsDownloading(); }));
    ASSERT_TRUE(engine->WaitStarted());
    // Ends the fake download as a failure, which has to leave the home page showing ErrorDownload.
    engine->Finish(false);
    ASSERT_TRUE(Eventually([&] { return !home->IsBusy(); }));
    ASSERT_EQ(home->ErrorStr()->Key(), "ErrorDownload");
    ExpectNothingUnderTheButtons("home, failed");

    main->GoToLoadCommand()->execute();
    auto& load = services->GetLoadViewModel();
    ASSERT_EQ(load.Saves().size(), 1);
    // Selecting the only save makes the page show its details and screenshot as well.
    load.SetSelectedSave(qobject_cast<SaveFile*>(load.Saves().front()));
    ExpectNothingUnderTheButtons("saves");

    // Two hundred long error lines, written before the log page opens, so it has lines wide enough
    // to reach its right edge; they reach the page through the event loop, which the wait inside
    // ExpectNothingUnderTheButtons covers.
    for (int i = 0; i < 200; ++i)
        Logger::Error(
            "A log line long enough to reach the right edge of the log page at the "
            "smallest window size, number {0}.",
            i);
    main->GoToLogCommand()->execute();
    ExpectNothingUnderTheButtons("log");

    main->GoToSettingsCommand()->execute();
    ExpectNothingUnderTheButtons("settings");
}

}  // namespace
}  // namespace veltra::ui::test
