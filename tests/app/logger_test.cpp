/*
 * Tests the process-wide Logger through the two places it writes to: a log file and a subscriber
 * callback. The file lines carry a time stamp, a one-character level prefix and CRLF; the callback
 * gets the prefixed message without the time stamp. The tests cover placeholder filling and brace
 * handling, exception logging that rethrows, concurrent writers, batching, replacing the file and
 * masking secrets. Because the file path, callback and secrets are shared by the whole process,
 * the fixture sets them per test and detaches them afterwards; the tests outside the fixture set
 * and clear them themselves.
 */
#include "app/logger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/static_globals.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

// The logger is process-wide: each test points it at its own file and detaches afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file sits two folders below the temporary directory, so every fixture test also
        // relies on the logger creating missing folders before it writes.
        path_ = dir_.File("logs/deeper/run.log");
        Logger::SetOutputFile(path_);
    }
    void TearDown() override {
        // The callback goes first because test lambdas capture locals such as seen by reference,
        // and those locals are gone once the test body ends; the empty path then stops the logger
        // writing into the temporary directory that dir_ removes.
        Logger::SetOnLog(nullptr);
        Logger::SetOutputFile("");
    }
    // Splits on CRLF only: "a\r\nb\r\n" gives pos 1, then "a" and start 3, then pos 4, "b" and
    // start 6, which equals the size. A trailing piece without CRLF is dropped from the result and
    // caught by the check below.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        const std::string text = test::ReadFile(path_);
        std::size_t start = 0;
        for (auto pos = text.find("\r\n"); pos != std::string::npos;
             pos = text.find("\r\n", start)) {
            lines.push_back(text.substr(start, pos - start));
            start = pos + 2;
        }
        EXPECT_EQ(start, text.size()) << "every line ends in CRLF";
        return lines;
    }
    test::TempDir dir_;
    std::string path_;
};

TEST_F(LoggerTest, LineHasTimeStampPrefixAndCrlfAndCallbackGetsPrefixedMessage) {
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    Logger::Info("Start...");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The hour has one or two digits and AM/PM is optional, so the pattern accepts either a
    // 12-hour or a 24-hour clock; Info's prefix is "~".
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{1,2}:\d\d( [AP]M)? ~ Start\.\.\.)")))
        << lines[0];
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "~ Start...");
    EXPECT_NE(test::ReadFile(path_).substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
}

TEST_F(LoggerTest, LevelsCarryTheirPrefixesAndPlaceholdersAreFilled) {
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    Logger::Warn("w");
    Logger::Error("Can't find resource string with key [{0}] for culture [{1}].", "NoSuchKey",
                  "ru");
    // Placeholders pick arguments by index, not by order: {1} takes 2 and {0} takes 1, giving
    // "2-1"; Warn, Error and Ok prefix "-", "!" and "#".
    Logger::Ok("{1}-{0}", 1, 2);
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "- w", "! Can't find resource string with key [NoSuchKey] for culture [ru].",
                  "# 2-1"}));
    EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(LoggerTest, BracedMessagesAreNeverLost) {
    Logger::Error("Unexpected token '{' in {\"name\": 1}");  // no arguments: written as it stands
    Logger::Error("bad {0} and a lone { brace", "arg");      // formatting fails: raw message kept
    // A doubled brace is an escape, so "{{0}}" is written as a literal "{0}" while the real {0}
    // takes 7.
    Logger::Info("escaped {{0}} stays {0}", 7);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("! Unexpected token '{' in {\"name\": 1}"));
    EXPECT_TRUE(lines[1].ends_with("! bad {0} and a lone { brace"));
    EXPECT_TRUE(lines[2].ends_with("~ escaped {0} stays 7"));
}

TEST_F(LoggerTest, ExceptionWritesToFileOnlyAndRethrowsTheSameError) {
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    const std::runtime_error error("Validate data count is 0. Something strange.");
    try {
        // Exception must not return; reaching FAIL means it swallowed the error instead of
        // rethrowing it.
        Logger::Exception(error);
        FAIL() << "Exception must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Validate data count is 0. Something strange.");
    }
    // Exception writes only to the file, so the callback sees nothing.
    EXPECT_TRUE(seen.empty());
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" ! Validate data count is 0. Something strange."));
}

TEST_F(LoggerTest, EightThreadsLoseNoLine) {
    // That gives 8 × 400 = 3200 lines, and each (thread, line) pair is distinct, so any duplicate
    // in the set points to a torn or repeated write.
    constexpr int kThreads = 8, kPerThread = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) Logger::Info("thread {0} line {1}", t, i);
        });
    for (auto& th : threads) th.join();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::string> unique;
    // Everything before '~' is the time stamp, which many lines share, so it is cut off before
    // comparing.
    for (const auto& l : lines) unique.insert(l.substr(l.find('~')));
    EXPECT_EQ(unique.size(), lines.size()) << "no line torn or duplicated";
}

TEST_F(LoggerTest, ABatchWritesItsLinesInOrderOnceFullFlushedOrEnded) {
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    Logger::AddSecret("ghp_BATCHSECRET");
    // Reads the file again on each call, so every check sees what has been written so far, with
    // time stamps stripped.
    const auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& line : Lines()) {
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{1,2}:\d\d( [AP]M)? ~ .*)")))
                << line;
            out.push_back(line.substr(line.find('~')));
        }
        return out;
    };
    {
        // Lines are held until three are gathered, Flush is called, or the batch is destroyed;
        // secrets are masked on the way out as well.
        LogBatch batch(3);
        batch.Info("one {0}", 1);
        batch.Info("two ghp_BATCHSECRET");
        EXPECT_TRUE(texts().empty()) << "gathered, not yet written";
        EXPECT_TRUE(seen.empty());
        batch.Info("three");  // the third line fills the batch: all three go out
        EXPECT_EQ(texts(), (std::vector<std::string>{"~ one 1", "~ two ***", "~ three"}));
        batch.Info("four");
        batch.Flush();
        EXPECT_EQ(texts().size(), 4u);
        batch.Info("five");
    }
    const std::vector<std::string> all{"~ one 1", "~ two ***", "~ three", "~ four", "~ five"};
    EXPECT_EQ(texts(), all) << "the last line goes out when the batch ends";
    EXPECT_EQ(seen, all) << "the subscriber gets every line, the secret hidden";
}

TEST_F(LoggerTest, SetOutputFileDeletesAnExistingFileEvenReadOnly) {
    Logger::Info("first run");
    // With only the owner's read bit set, SetOutputFile on the same path still has to delete the
    // file, so only the second run's line remains.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read);
    Logger::SetOutputFile(path_);  // a second start in the same second chooses the same name
    Logger::Info("second run");
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("second run"));
}

#ifdef _WIN32
// Windows cannot delete a file another launcher (started in the same second) still writes to:
// this run takes the next free name instead of failing.
TEST_F(LoggerTest, ALogFileStillOpenElsewhereIsKeptAndTheRunTakesTheNextName) {
    // Detaching first lets the stream below be the one holding the file open.
    Logger::SetOutputFile("");
    std::ofstream other(platform::PathFromUtf8(path_), std::ios::binary);
    other << "the other launcher's line\n" << std::flush;
    Logger::SetOutputFile(path_);
    const std::string next = dir_.File("logs/deeper/run_2.log");
    EXPECT_EQ(Logger::OutputFile(), next);
    Logger::Info("this run");
    EXPECT_EQ(test::ReadFile(path_), "the other launcher's line\n");
    EXPECT_TRUE(test::ReadFile(next).ends_with("this run\r\n")) << test::ReadFile(next);
}
#endif

TEST_F(LoggerTest, SecretsNeverReachTheFileOrTheCallback) {
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    Logger::AddSecret("ghp_TOPSECRET123");
    // The secret is masked both as a formatted argument here and inside the exception text below;
    // only this Error reaches the callback, because Exception writes to the file only.
    Logger::Error("request failed: Authorization: Bearer {0}", "ghp_TOPSECRET123");
    try {
        Logger::Exception(std::runtime_error("bad token ghp_TOPSECRET123"));
    } catch (const std::runtime_error&) {
    }
    const std::string file = test::ReadFile(path_);
    EXPECT_EQ(file.find("TOPSECRET"), std::string::npos) << file;
    EXPECT_NE(file.find("Bearer ***"), std::string::npos);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].find("TOPSECRET"), std::string::npos);
}

TEST(LoggerNoFile, WithoutFileOrConsoleTheCallbackStillReceives) {
    // This test has no fixture, so it detaches any file itself.
    Logger::SetOutputFile("");
    std::vector<std::string> seen;
    Logger::SetOnLog([&](const std::string& m) { seen.push_back(m); });
    Logger::Info("hello");
    Logger::SetOnLog(nullptr);
    EXPECT_EQ(seen, std::vector<std::string>{"~ hello"});
}

TEST(LoggerFileName, ProcessNameAndLocalTime) {
    const std::string name = Logger::LogFileName();
    std::string base = StaticGlobals::Names::ProcessName();
    // Drops the extension of the process name so that only the base is matched, followed by two
    // groups of three two-digit local-time fields.
    base.resize(base.rfind('.'));
    EXPECT_TRUE(std::regex_match(name, std::regex(base + R"(_\d\d-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << name;
}

}  // namespace
}  // namespace veltra
