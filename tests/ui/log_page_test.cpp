// The log page: colours by prefix, lines from any thread in the order logged, and a flood.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QQmlProperty>
#include <QQuickItem>
#include <iostream>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

TEST(LogPage, ColoursFollowTheLevelPrefix) {
    // Only "! ", "- " and "# " at the very start pick red, yellow and green. A mark with no space
    // after it, an indented mark, a lone "!", other marks, empty text and whitespace all stay
    // white.
    const QColor white(0xFF, 0xFF, 0xFF), red(0xFF, 0, 0), yellow(0xFF, 0xFF, 0), green(0, 0xFF, 0);
    struct Case {
        const char* text;
        QColor colour;
    };
    for (const Case& c :
         {Case{"! failed", red}, Case{"- outdated", yellow}, Case{"# verified", green},
          Case{"~ started", white}, Case{"", white}, Case{"   \t", white}, Case{"!failed", white},
          Case{"? other", white}, Case{" ! indented", white}, Case{"!", white}}) {
        EXPECT_EQ(LogViewModel::GetBrush(c.text), c.colour) << '"' << c.text << '"';
    }
}

TEST(LogPage, LinesFromWorkerThreadsArriveOnTheUiThreadInTheOrderLogged) {
    LogViewModel log;
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    // Thread t writes kLines lines, each of the form prefix, t, then a running index, so every row
    // tells which thread wrote it and in what order.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const char* prefixes[] = {"! ", "- ", "# ", "~ "};
            for (int i = 0; i < kLines; ++i)
                Logger::Write(std::string(prefixes[t]) + std::to_string(t) + " " +
                              std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    // Nothing reaches the model before the UI thread runs.
    EXPECT_EQ(log.Logs()->rowCount(), 0);
    QCoreApplication::processEvents();
    // One processEvents turn delivers all 8000 lines.
    ASSERT_EQ(log.Logs()->rowCount(), kThreads * kLines);

    const QColor colours[] = {QColor(0xFF, 0, 0), QColor(0xFF, 0xFF, 0), QColor(0, 0xFF, 0),
                              QColor(0xFF, 0xFF, 0xFF)};
    std::vector<int> next(kThreads, 0);
    for (int row = 0; row < log.Logs()->rowCount(); ++row) {
        const LogText& line = log.Logs()->At(row);
        // mid(2) drops the two-character prefix, so "1 57" splits into thread 1 and index 57.
        // next[t] holds the index expected next from each thread: threads may interleave, but each
        // thread's lines must stay in order.
        const QStringList parts = line.Text.mid(2).split(' ');
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[t]++) << "thread " << t << " out of order at row " << row;
        // The colour follows from the thread's prefix, so this checks each line was coloured as it
        // arrived.
        ASSERT_EQ(line.Brush, colours[t]);
    }
}

TEST(LogPage, TheWindowStaysResponsiveWhileAHundredThousandLinesArrive) {
    using namespace std::chrono_literals;
    LogViewModel log;
    QQmlEngine& engine = TheApp->Engine();
    QQuickItem root;
    // The log page is built under a bare QQuickItem with no window, and sized so its list has a
    // viewport.
    QQuickItem* view = DataTemplateLocator::Build(&log, engine, &root);
    ASSERT_NE(view, nullptr);
    view->setSize({600, 400});
    auto* list = view->findChild<QObject*>(QStringLiteral("logList"));
    ASSERT_NE(list, nullptr);

    constexpr int kLines = 100'000;
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) Logger::Write("~ line " + std::to_string(i));
        done = true;
    });
    // The UI thread keeps turning its event loop the whole time.
    int turns = 0;
    // The loop ends only when the writer has finished and every line has reached the model. It
    // sleeps 1ms per turn only while the writer runs; after that it just turns the event loop
    // until the remaining lines land.
    while (!done || log.Logs()->rowCount() < kLines) {
        QCoreApplication::processEvents();
        ++turns;
        if (!done) std::this_thread::sleep_for(1ms);
    }
    writer.join();
    ASSERT_EQ(log.Logs()->rowCount(), kLines);
    EXPECT_EQ(log.Logs()->At(kLines - 1).Text, QString("~ line %1").arg(kLines - 1));
    // Appends are batched: far fewer insertions than lines.
    EXPECT_LT(log.Logs()->InsertBatches(), kLines / 10);
    EXPECT_EQ(QQmlProperty::read(list, QStringLiteral("count")).toInt(), kLines);
    // The list does not follow new lines by itself.
    EXPECT_DOUBLE_EQ(QQmlProperty::read(list, QStringLiteral("contentY")).toDouble(),
                     QQmlProperty::read(list, QStringLiteral("originY")).toDouble());
}

TEST(LogPage, OnlyTheNewestLogPageReceivesLines) {
    // The logger feeds only the newest page. Once the first page is destroyed, "to nobody" reaches
    // no page, which is why the second page holds just its own line.
    auto first = std::make_unique<LogViewModel>();
    Logger::Info("to the first");
    first.reset();
    Logger::Info("to nobody");
    LogViewModel second;
    Logger::Info("to the second");
    EXPECT_EQ(LogRows(second), QStringList{"~ to the second"});
    // An older page going away leaves the newer one its lines.
    auto third = std::make_unique<LogViewModel>();
    {
        LogViewModel fourth;
        // Destroying the older third page must not detach the newer fourth, which still receives
        // the next line.
        third.reset();
        Logger::Info("to the fourth");
        EXPECT_EQ(LogRows(fourth), QStringList{"~ to the fourth"});
    }
}

TEST(LogPage, APageGoingAwayWhileWorkersLogIsSafe) {
    std::atomic<bool> stop = false;
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&] {
            while (!stop) Logger::Info("busy");
        });
    // Pages come and go while lines keep arriving: none may reach a page that is gone.
    for (int i = 0; i < 50; ++i) {
        LogViewModel page;
        QCoreApplication::processEvents();
    }
    LogViewModel last;
    EXPECT_TRUE(Eventually([&] { return last.Logs()->rowCount() > 0; }));
    stop = true;
    for (auto& w : workers) w.join();
    QCoreApplication::processEvents();
    // After the workers stop and the last queued lines are delivered, the surviving page's first
    // row is an Info line with its "~ " prefix.
    EXPECT_EQ(last.Logs()->At(0).Text, "~ busy");
}

using LogPageView = WindowFixture;

// Sends one wheel step at the centre of `item` (up: towards older lines).
void Wheel(QQuickWindow& window, QQuickItem& item, bool up) {
    const QPointF at = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
    // 120 is one wheel notch of angle delta, with a positive y scrolling up. The event is sent
    // synchronously to the window at the item's centre in scene coordinates.
    QWheelEvent event(at, window.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, up ? 120 : -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &event);
}

TEST_F(LogPageView, FollowsNewLinesAtTheBottomKeepsItsPlaceWhenScrolledUpAndCopiesAll) {
    Start();
    main->GoToLogCommand()->execute();
    Settle(200);
    QQuickItem* list = Find("logList");
    ASSERT_NE(list, nullptr);
    // Logs lines and waits until the list holds them and has laid them out.
    auto logLines = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) Logger::Info("line {0}", std::to_string(i));
        const int rows = static_cast<int>(LogRows(*main->LogVM()).size());
        ASSERT_TRUE(Eventually([&] { return list->property("count").toInt() == rows; }));
        Settle(50);
    };
    logLines(0, 200);
    // More than three screens of content, so scrolling up leaves the list clearly away from its
    // end.
    ASSERT_GT(list->property("contentHeight").toReal(), 3 * list->height());
    ASSERT_TRUE(Eventually([&] { return list->property("atYEnd").toBool(); }))
        << "follows while at the bottom";
    logLines(200, 50);
    ASSERT_TRUE(Eventually([&] { return list->property("atYEnd").toBool(); })) << "keeps following";

    // A wheel scroll glides: wait until it has come to rest.
    auto still = [&] {
        return !list->property("moving").toBool() && !list->property("flicking").toBool();
    };
    for (int i = 0; i < 5; ++i) Wheel(*window, *list, true);
    ASSERT_TRUE(Eventually([&] { return !list->property("atYEnd").toBool(); }));
    ASSERT_TRUE(Eventually(still));
    // Recorded only once the wheel glide has stopped, so the exact comparison after more lines
    // arrive is meaningful.
    const qreal kept = list->property("contentY").toReal();
    logLines(250, 50);
    Settle(100);
    EXPECT_EQ(list->property("contentY").toReal(), kept)
        << "scrolled up: the view stays where the player put it";
    EXPECT_FALSE(list->property("atYEnd").toBool());

    // The player drags the scroll bar back to the bottom.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(Eventually([&] { return list->property("atYEnd").toBool(); }));
    logLines(300, 50);
    EXPECT_TRUE(Eventually([&] { return list->property("atYEnd").toBool(); }))
        << "back at the bottom: follows again";

    // No line under the window buttons, at the smallest size and maximized.
    for (const QSize size : {QSize(800, 450), QSize(1920, 1080)}) {
        window->resize(size);
        Settle(100);
        const QQuickItem* toolbar = Find("toolbar");
        // The scene y of the toolbar's bottom edge; the list's top must lie at or below it.
        const qreal buttonsBottom = toolbar->mapToScene(QPointF(0, toolbar->height())).y();
        EXPECT_GE(list->mapToScene(QPointF(0, 0)).y(), buttonsBottom) << size.width();
        QQuickItem* copy = Find("copyAllButton");
        const QRectF copyRect = copy->mapRectToScene(QRectF(0, 0, copy->width(), copy->height()));
        const QRectF buttonRect =
            toolbar->mapRectToScene(QRectF(toolbar->width() - 100, 0, 100, toolbar->height()));
        EXPECT_FALSE(copyRect.intersects(buttonRect)) << size.width();
    }

    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(Find("copyAllButton")));
    const QStringList copied = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
    EXPECT_EQ(copied, LogRows(*main->LogVM()));
    EXPECT_TRUE(copied.contains("~ line 349"));
    EXPECT_EQ(TextOf("copyAllButton"), "Copy all");
}

}  // namespace
}  // namespace veltra::ui::test
