// The log page: colours by prefix, lines from any thread in the order logged, and a flood.
#include <gtest/gtest.h>

#include <QQmlProperty>
#include <thread>
#include <vector>

#include "app/logger.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

TEST(LogPage, ColoursFollowTheLevelPrefix) {
    const QColor white(0xFF, 0xFF, 0xFF), red(0xFF, 0, 0), yellow(0xFF, 0xFF, 0), green(0, 0xFF, 0);
    struct Case {
        const char* text;
        QColor colour;
    };
    for (const Case& c : {Case{"! failed", red}, Case{"- outdated", yellow}, Case{"# verified", green},
                          Case{"~ started", white}, Case{"", white}, Case{"   \t", white},
                          Case{"!failed", white}, Case{"? other", white}, Case{" ! indented", white},
                          Case{"!", white}}) {
        EXPECT_EQ(LogViewModel::GetBrush(c.text), c.colour) << '"' << c.text << '"';
    }
}

TEST(LogPage, LinesFromWorkerThreadsArriveOnTheUiThreadInTheOrderLogged) {
    LogViewModel log;
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const char* prefixes[] = {"! ", "- ", "# ", "~ "};
            for (int i = 0; i < kLines; ++i)
                Logger::Write(std::string(prefixes[t]) + std::to_string(t) + " " + std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    // Nothing reaches the model before the UI thread runs.
    EXPECT_EQ(log.Logs()->rowCount(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(log.Logs()->rowCount(), kThreads * kLines);

    const QColor colours[] = {QColor(0xFF, 0, 0), QColor(0xFF, 0xFF, 0), QColor(0, 0xFF, 0), QColor(0xFF, 0xFF, 0xFF)};
    std::vector<int> next(kThreads, 0);
    for (int row = 0; row < log.Logs()->rowCount(); ++row) {
        const LogText& line = log.Logs()->At(row);
        const QStringList parts = line.Text.mid(2).split(' ');
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[t]++) << "thread " << t << " out of order at row " << row;
        ASSERT_EQ(line.Brush, colours[t]);
    }
}

TEST(LogPage, TheWindowStaysResponsiveWhileAHundredThousandLinesArrive) {
    using namespace std::chrono_literals;
    LogViewModel log;
    QQmlEngine& engine = TheApp->Engine();
    QQuickItem root;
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
    EXPECT_EQ(last.Logs()->At(0).Text, "~ busy");
}

}  // namespace
}  // namespace veltra::ui::test
