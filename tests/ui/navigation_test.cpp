// The view locator, page switching, the Active flags and the window's own frame.
#include <gtest/gtest.h>

#include <functional>

#include "app/logger.h"
#include "ui_fixture.h"

namespace veltra::ui::test {

// A page class the locator does not know, and one derived from a known page.
class UnknownPage : public ViewModelBase {
    Q_OBJECT
};
// Inherits HomeViewModel's constructors so it can be built over the same services as the real home
// page. The first test expects the locator to give it the Not Found view, so a view is found by
// the exact class, not by a base class.
class DerivedHome : public HomeViewModel {
    Q_OBJECT
public:
    using HomeViewModel::HomeViewModel;
};

namespace {

using NavigationTest = WindowFixture;

TEST_F(NavigationTest, TheLocatorBuildsTheViewOfTheExactClassOrSaysWhyNot) {
    Start();
    QQmlEngine& engine = TheApp->Engine();
    QQuickItem parent;

    // Even with no data the content area gets an item to show, and its text says why.
    QQuickItem* none = DataTemplateLocator::Build(nullptr, engine, &parent);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->property("text").toString(), "data was null");

    UnknownPage unknown;
    DerivedHome derived(&services->GetDiscordRPCManager(), &services->GetRuntimeResource(),
                        &services->GetGameSession(), {}, {});
    struct Case {
        QObject* data;
        QString text;
    };
    // The expected text is "Not Found: " followed by the fully qualified class name, namespace
    // included.
    for (const Case& c : {Case{&unknown, "Not Found: veltra::ui::test::UnknownPage"},
                          Case{&derived, "Not Found: veltra::ui::test::DerivedHome"}}) {
        // Both objects derive from ViewModelBase, so Match accepts them even though Build then
        // finds no view for either.
        EXPECT_TRUE(DataTemplateLocator::Match(c.data));
        QQuickItem* view = DataTemplateLocator::Build(c.data, engine, &parent);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->property("text").toString(), c.text);
    }

    // A plain QObject is not a page, and neither is null.
    QObject notAViewModel;
    EXPECT_FALSE(DataTemplateLocator::Match(&notAViewModel));
    EXPECT_FALSE(DataTemplateLocator::Match(nullptr));

    // For every real page, the built view carries the page in its dataContext property. It has no
    // text property at all, which is how a real view differs from the Not Found item.
    for (QObject* page : std::initializer_list<QObject*>{main->HomeVM(), main->LoadVM(),
                                                         main->SettingsVM(), main->LogVM()}) {
        QQuickItem* view = DataTemplateLocator::Build(page, engine, &parent);
        // The page's class name is streamed so that a failure names the page that had no view.
        ASSERT_NE(view, nullptr) << page->metaObject()->className();
        EXPECT_EQ(view->property("dataContext").value<QObject*>(), page);
        EXPECT_FALSE(view->property("text").isValid());
    }
}

TEST_F(NavigationTest, TheContentAreaShowsWhyWhenAPageHasNoView) {
    Start();
    UnknownPage unknown;
    main->SetCurrentPage(&unknown);
    ASSERT_NE(Host()->currentView(), nullptr);
    EXPECT_EQ(Host()->currentView()->property("text").toString(),
              "Not Found: veltra::ui::test::UnknownPage");
    main->SetCurrentPage(nullptr);
    EXPECT_EQ(Host()->currentView()->property("text").toString(), "data was null");
    for (bool flag :
         {main->HomeActive(), main->LoadActive(), main->SettingsActive(), main->LogActive()})
        EXPECT_FALSE(flag);
}

TEST_F(NavigationTest, SwitchingPagesBuildsANewViewOverTheSameViewModel) {
    Start();
    EXPECT_EQ(ShownContext(), main->HomeVM());
    // A QPointer turns null once the old view is deleted, so the test can wait for that deletion
    // without holding a dangling pointer.
    QPointer<QQuickItem> firstHome = Host()->currentView();
    // Builds are counted from here, after the first home view already exists.
    const int builds = Host()->BuildCount();
    // Gives the home view model a key that the test reads back after the rebuild, which shows the
    // same view model is behind the new view.
    main->HomeVM()->ButtonMainStr()->SetKey(QStringLiteral("Play"));

    main->GoToLogCommand()->execute();
    EXPECT_EQ(ShownContext(), main->LogVM());
    main->GoToHomeCommand()->execute();
    EXPECT_EQ(ShownContext(), main->HomeVM());
    // Coming back to home builds a new view rather than reusing the first one.
    EXPECT_NE(Host()->currentView(), firstHome.data());
    // One build for the log page and one for home again.
    EXPECT_EQ(Host()->BuildCount(), builds + 2);
    // The key set before leaving is still there, so the view model outlived both of its views.
    EXPECT_EQ(main->HomeVM()->ButtonMainStr()->Key(), "Play");

    // After the cross-fade only the new page is left.
    EXPECT_TRUE(Eventually([&] { return firstHome.isNull(); }));
    // Eventually polls until the condition holds. The new view ends fully opaque once the fade is
    // over.
    EXPECT_TRUE(Eventually([&] { return Host()->currentView()->opacity() == 1.0; }));
}

TEST_F(NavigationTest, TheCurrentPageIsFadedInOverAnEighthOfASecond) {
    Start();
    // 125 ms is the eighth of a second in the test name.
    EXPECT_EQ(Host()->fadeDuration(), 125);
    QPointer<QQuickItem> home = Host()->currentView();
    main->GoToLogCommand()->execute();
    // Both pages are drawn while the new one fades in over the old one.
    EXPECT_LT(Host()->currentView()->opacity(), 1.0);
    // Right after the command, without running the event loop, the new view is still partly
    // transparent and the old one is still alive and partly drawn.
    ASSERT_FALSE(home.isNull());
    EXPECT_GT(home->opacity(), 0.0);
    // Both ends of the fade are checked together: the new view is opaque and the old one has been
    // deleted.
    EXPECT_TRUE(
        Eventually([&] { return Host()->currentView()->opacity() == 1.0 && home.isNull(); }));
}

// Clicking the button of the page already shown must cause no rebuild and no change signal for
// either the page or its flag.
TEST_F(NavigationTest, PressingTheButtonOfTheShownPageRebuildsNothing) {
    Start();
    const int builds = Host()->BuildCount();
    // The spies are attached before the click, so any emission caused by it is counted.
    QSignalSpy homeFlag(main, &MainViewModel::HomeActiveChanged);
    QSignalSpy page(main, &MainViewModel::CurrentPageChanged);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("homeButton")));
    // Runs pending events, so that a rebuild or signal delivered later would still show in the
    // counts.
    Settle();
    EXPECT_EQ(Host()->BuildCount(), builds);
    EXPECT_EQ(homeFlag.count(), 0);
    EXPECT_EQ(page.count(), 0);
}

// Each row names a command, the page it must show and the four expected flags. Home comes last, so
// the window ends on the page it started with.
TEST_F(NavigationTest, ExactlyTheFlagOfTheShownPageIsSet) {
    Start();
    struct Case {
        Command* command;
        ViewModelBase* page;
        bool home, load, settings, log;
    };
    const Case cases[] = {
        {main->GoToLoadCommand(), main->LoadVM(), false, true, false, false},
        {main->GoToSettingsCommand(), main->SettingsVM(), false, false, true, false},
        {main->GoToLogCommand(), main->LogVM(), false, false, false, true},
        {main->GoToHomeCommand(), main->HomeVM(), true, false, false, false},
    };
    for (const Case& c : cases) {
        c.command->execute();
        // Lets the bindings update before the sidebar buttons' active properties are read.
        Settle(10);
        EXPECT_EQ(main->CurrentPage(), c.page);
        EXPECT_EQ(main->HomeActive(), c.home);
        EXPECT_EQ(main->LoadActive(), c.load);
        EXPECT_EQ(main->SettingsActive(), c.settings);
        EXPECT_EQ(main->LogActive(), c.log);
        // The sidebar shows the same flags as the Active look.
        EXPECT_EQ(Find("homeButton")->property("active").toBool(), c.home);
        // Only the home, load and log buttons are checked in the sidebar; the settings flag is
        // checked on the view model only.
        EXPECT_EQ(Find("loadButton")->property("active").toBool(), c.load);
        EXPECT_EQ(Find("logButton")->property("active").toBool(), c.log);
    }
}

TEST_F(NavigationTest, SidebarButtonsSwitchPages) {
    Start();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("loadButton")));
    // No Settle is needed: the click changes the current page before mouseClick returns.
    EXPECT_EQ(main->CurrentPage(), main->LoadVM());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("logButton")));
    EXPECT_EQ(main->CurrentPage(), main->LogVM());
}

TEST_F(NavigationTest, TheWindowDrawsItsOwnFrameAndKeepsItsMinimumSize) {
    Start();
    EXPECT_EQ(window->title(), "Veltra Launcher");
    // The window has no system frame, so it draws its own title bar and edges.
    EXPECT_TRUE(window->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window->minimumSize(), QSize(800, 450));
    // The helper is bound to the window it acts on, which the move and resize tests rely on.
    EXPECT_EQ(main->Helper()->Window(), window.get());
}

TEST_F(NavigationTest, MaximizeTogglesBetweenMaximizedAndNormal) {
    Start();
    // Window states are polled because the platform may apply them after the command returns.
    main->MaximizeCommand()->execute();
    EXPECT_TRUE(Eventually([&] { return window->windowStates().testFlag(Qt::WindowMaximized); }));
    main->MaximizeCommand()->execute();
    EXPECT_TRUE(Eventually([&] { return window->windowStates() == Qt::WindowNoState; }));
    main->MinimizeCommand()->execute();
    EXPECT_TRUE(Eventually([&] { return window->windowStates().testFlag(Qt::WindowMinimized); }));
    // From minimized, the same button brings the window back to normal.
    main->MaximizeCommand()->execute();
    // The maximize command restores a minimized window to the normal state, not to maximized.
    EXPECT_TRUE(Eventually([&] { return window->windowStates() == Qt::WindowNoState; }));
}

TEST_F(NavigationTest, CloseClosesTheMainWindow) {
    Start();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("closeButton")));
    EXPECT_TRUE(Eventually([&] { return !window->isVisible(); }));
}

// A left press and release on the logo asks for exactly one window move. The same on a button or
// the language box, or a right press on the logo, asks for none, so the count stays at before + 1
// throughout.
TEST_F(NavigationTest, APressOnTheLogoMovesTheWindowAndOneOnAButtonDoesNot) {
    Start();
    ApplicationHelper* helper = main->Helper();
    const int before = helper->MoveRequests();
    QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(Find("logo")));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(Find("logo")));
    EXPECT_EQ(helper->MoveRequests(), before + 1);
    // Settle gives a move request that arrives later the chance to show up in the count.
    for (const char* control : {"loadButton", "languageBox"}) {
        QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(Find(control)));
        QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(Find(control)));
        Settle(10);
        EXPECT_EQ(helper->MoveRequests(), before + 1) << control;
    }
    QTest::mousePress(window.get(), Qt::RightButton, {}, Centre(Find("logo")));
    QTest::mouseRelease(window.get(), Qt::RightButton, {}, Centre(Find("logo")));
    EXPECT_EQ(helper->MoveRequests(), before + 1);
}

TEST_F(NavigationTest, PressesOnTheEdgesResizeTheFramelessWindow) {
    Start();
    ApplicationHelper* helper = main->Helper();
    // The press points are computed once from the current size. For an 800 x 450 window, the left
    // case presses at (1, 225) and the corner case at (798, 448).
    const int w = window->width(), h = window->height();
    struct Case {
        QPoint at;
        Qt::Edges edges;
    };
    // The points lie one or two pixels inside each border. The last case, near the corner, must
    // report both edges at once.
    for (const Case& c : {Case{{1, h / 2}, Qt::LeftEdge}, Case{{w - 2, h / 2}, Qt::RightEdge},
                          Case{{w / 2, 1}, Qt::TopEdge}, Case{{w / 2, h - 2}, Qt::BottomEdge},
                          Case{{w - 2, h - 2}, Qt::BottomEdge | Qt::RightEdge}}) {
        const int moves = helper->MoveRequests();
        QTest::mousePress(window.get(), Qt::LeftButton, {}, c.at);
        QTest::mouseRelease(window.get(), Qt::LeftButton, {}, c.at);
        // Qt::Edges is a flag set, so the corner case expects BottomEdge | RightEdge as one
        // combined int.
        EXPECT_EQ(helper->LastResizeEdges(), static_cast<int>(c.edges))
            << c.at.x() << "," << c.at.y();
        // A press on an edge resizes and must not also count as a move request.
        EXPECT_EQ(helper->MoveRequests(), moves);
    }
}

// Each link that is not a web address makes the command throw std::invalid_argument. The error is
// caught and logged, counted as a failure, and leaves the window open.
TEST_F(NavigationTest, ALinkThatIsNotAWebAddressIsRefusedAndTheWindowStays) {
    Start();
    auto& log = services->GetLogViewModel();
    for (const char* link : {"file:///etc/passwd", "--help", "", "javascript:alert(1)"}) {
        main->OpenLinkCommand()->execute(QString::fromLatin1(link));
        // The log rows are read after each link, so each message is checked against its own link.
        const QStringList rows = LogRows(log);
        // The exception message is expected as the second-to-last row, so at least two rows must
        // exist.
        ASSERT_GE(rows.size(), 2);
        EXPECT_EQ(rows[rows.size() - 2].toStdString(),
                  std::string(
                      "! UNHANDLED EXCEPTION CAUGHT: std::invalid_argument - Not a web address: ") +
                      link);
    }
    // The link buttons with no address configured end the same way.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("linkButton")));
    // Four refused links from the loop plus one from the button make five failures.
    EXPECT_EQ(main->OpenLinkCommand()->Failures(), 5);
    EXPECT_TRUE(window->isVisible());
}

// The link pictures say what they are and where they lead, in the display language.
TEST_F(NavigationTest, TheLinkButtonsNameWhatTheyOpen) {
    // The third link is empty, so one button has no address configured.
    Settings settings;
    settings.links = {"https://discord.example/veltra", "https://forum-a.example", ""};
    Start(QStringLiteral("eng"), settings);
    QStringList tips;
    // The lambda is stored in a std::function so that it can call itself for each child item. Tips
    // are collected in item tree order, depth first.
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == "linkButton") tips << item->property("tip").toString();
        for (QQuickItem* child : item->childItems()) collect(child);
    };
    collect(window->contentItem());
    // A button with an address shows its name and the address on a second line. The button with
    // none shows its name alone.
    EXPECT_EQ(tips, QStringList({"Community chat (Discord)\nhttps://discord.example/veltra",
                                 "Mod forum", "Forum\nhttps://forum-a.example"}));
    // After the language changes, the tips are rebuilt from the visual tree in Russian; only the
    // first tip is compared.
    main->SetLanguageCommand()->execute(QStringLiteral("rus"));
    Settle();
    tips.clear();
    collect(window->contentItem());
    EXPECT_EQ(tips.value(0),
              QString::fromUtf8("Чат сообщества (Discord)\nhttps://discord.example/veltra"));
    // Sets the display language back to English once the check is done.
    main->SetLanguageCommand()->execute(QStringLiteral("eng"));
}

// A second ServiceProvider builds a separate set of view models and its own window on the same QML
// engine. The test then checks that nothing leaks between the two sets.
TEST_F(NavigationTest, TwoObjectGraphsKeepTheirOwnPagesWindowsAndGameState) {
    Start();
    ServiceProvider other({}, QStringLiteral("eng"));
    // This set's engine factory yields no files engine.
    other.SetEngineFactory([]() -> std::shared_ptr<FilesEngine> { return nullptr; });
    MainViewModel& otherMain = other.GetMainViewModel();
    auto otherWindow = MainView::Create(TheApp->Engine(), &otherMain);
    otherWindow->show();
    // Waits until the second window is exposed before its helper and its visibility are checked.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(otherWindow.get()));

    // Each provider has its own home page object.
    EXPECT_NE(otherMain.HomeVM(), main->HomeVM());
    EXPECT_EQ(otherMain.Helper()->Window(), otherWindow.get());
    EXPECT_EQ(main->Helper()->Window(), window.get());

    // One graph's game becoming ready, or its window closing, leaves the other alone.
    other.GetGameSession().SetGameReady(true);
    // Game readiness set through one provider's GameSession shows on that provider's load page
    // only.
    EXPECT_TRUE(otherMain.LoadVM()->IsGameReady());
    EXPECT_FALSE(main->LoadVM()->IsGameReady());
    otherMain.CloseCommand()->execute();
    EXPECT_TRUE(Eventually([&] { return !otherWindow->isVisible(); }));
    // Closing the second window leaves the fixture's window open.
    EXPECT_TRUE(window->isVisible());
}

}  // namespace
}  // namespace veltra::ui::test

#include "navigation_test.moc"
