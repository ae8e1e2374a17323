// Start-up order, the log file and "Start...", and the last-resort outcomes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <stop_token>

#include "ViewModels/background_work.h"
#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(StartUp, CreatesTheSingletonsInOrderAndStartIsTheFirstLineOfTheLogPage) {
    Logger::Info("a line before the log page exists");
    ServiceProvider services({}, QStringLiteral("eng"));
    services.GetMainViewModel();
    const std::vector<std::string> expected{
        "DiscordRPCManager", "RuntimeResource", "ApplicationHelper",
        "GameSession",       "HomeViewModel",   "LoadViewModel",
        "SettingsViewModel", "LogViewModel",    "MainViewModel"};
    EXPECT_EQ(services.CreationOrder(), expected);

    const QStringList rows = LogRows(services.GetLogViewModel());
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.front(), "~ Start...");
    EXPECT_FALSE(rows.contains("~ a line before the log page exists"));
    // Asking again creates nothing new.
    services.GetMainViewModel();
    EXPECT_EQ(services.CreationOrder().size(), expected.size());
}

TEST(StartUp, CreatesTheLogFolderWithItsParentsAndWritesStartFirst) {
    veltra::test::TempDir dir;
    const std::filesystem::path logs = dir.Path() / "_appdata_" / "launcher" / "logs";
    ServiceProvider* services = nullptr;
    {
        App::ConfigureToolkit();
        TheApp->OnFrameworkInitializationCompleted(logs.string(), std::nullopt);
        services = TheApp->Services();
    }
    ASSERT_NE(services, nullptr);
    ASSERT_NE(TheApp->MainWindow(), nullptr);
    EXPECT_EQ(services->GetApplicationHelper().Window(), TheApp->MainWindow());
    EXPECT_EQ(TheApp->MainWindow()->title(), "Veltra Launcher");

    ASSERT_TRUE(std::filesystem::is_directory(logs));
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(logs), {});
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFile(files.front());
    const auto firstLineEnd = text.find("\r\n");
    ASSERT_NE(firstLineEnd, std::string::npos);
    EXPECT_TRUE(text.substr(0, firstLineEnd).ends_with(" ~ Start...")) << text;
    // The home page's first validation (no repository here) ends before the next test logs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !services->GetHomeViewModel().IsBusy(); }, kGuardMs));
    // Later tests must not write into the removed folder.
    Logger::SetOutputFile((dir.Path() / "other" / "x.log").string());
}

TEST(LastResort, ACommandThatThrowsIsLoggedAndTheLauncherGoesOn) {
    ServiceProvider services({}, QStringLiteral("eng"));
    auto& log = services.GetLogViewModel();
    Command failing([](const QVariant&) { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(failing.execute());
    EXPECT_EQ(failing.Failures(), 1);
    const QStringList rows = LogRows(log);
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[rows.size() - 2], "! UNHANDLED EXCEPTION CAUGHT: std::runtime_error - boom");
    EXPECT_EQ(rows.back(), "! Stack Trace: not available.");
}

TEST(LastResort, AFailureOfUnwatchedBackgroundWorkIsLoggedAndTheLauncherGoesOn) {
    ServiceProvider services({}, QStringLiteral("eng"));
    auto& log = services.GetLogViewModel();
    QObject owner;
    BackgroundWork work(&owner, 1);
    // Nobody waits for the first job's result.
    work.Run<int>([](std::stop_token) -> int { throw std::logic_error("lost in the background"); },
                  {});
    // The one thread takes the next job only after the first one's failure was handled.
    std::optional<int> next;
    work.Run<int>([](std::stop_token) { return 7; },
                  [&](Outcome<int> outcome) { next = outcome.value; });
    ASSERT_TRUE(Eventually([&] { return next.has_value(); }, kGuardMs));
    EXPECT_EQ(next, 7);
    const QStringList rows = LogRows(log);
    EXPECT_TRUE(
        rows.contains("! UNHANDLED EXCEPTION CAUGHT: std::logic_error - lost in the background"))
        << rows.join('\n').toStdString();
}

// A failure escaping an event handler on the UI thread: the block is logged, the exit handlers
// run (the chunk store is saved there), and the process ends with code 1.
TEST(LastResortDeathTest,
     AFailureEscapingAnEventHandlerEndsTheProcessWithCode1AfterTheExitHandlers) {
    // A fresh process runs the failing part (no fork of a process with Qt's threads). It runs
    // this test again from the top and finds the parent's folder in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kDirVariable = "VELTRA_UI_DEATH_DIR";
    std::optional<veltra::test::TempDir> owned;
    if (!qEnvironmentVariableIsSet(kDirVariable)) {
        owned.emplace();
        qputenv(kDirVariable, QByteArray::fromStdString(owned->Str()));
    }
    const std::filesystem::path dir = qEnvironmentVariable(kDirVariable).toStdString();
    const std::string logFile = (dir / "run.log").string();
    const std::string marker = (dir / "saved").string();
    EXPECT_EXIT(
        {
            Logger::SetOutputFile(logFile);
            GlobalExceptionHandler::AddExitHandler([marker] { std::ofstream(marker) << "saved"; });
            QMetaObject::invokeMethod(
                TheApp, [] { throw std::runtime_error("escaped the handler"); },
                Qt::QueuedConnection);
            QCoreApplication::processEvents();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    qunsetenv(kDirVariable);
    EXPECT_NE(ReadFile(logFile).find(
                  "! UNHANDLED EXCEPTION CAUGHT: std::runtime_error - escaped the handler"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace veltra::ui::test
