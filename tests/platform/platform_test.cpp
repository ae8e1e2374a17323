#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "support/env.h"
#include "support/temp_dir.h"

namespace veltra::platform {
namespace {

TEST(Windows1251, DecodesCyrillicAndPunctuation) {
    // "Сохранение №1" as windows-1251 bytes, the way the game writes save names.
    const std::string bytes =
        "\xD1\xEE\xF5\xF0\xE0\xED\xE5\xED\xE8\xE5 \xB9"
        "1";
    EXPECT_EQ(DecodeWindows1251(bytes), "Сохранение №1");
    EXPECT_EQ(DecodeWindows1251("\xA8\xB8\x80\x88\x98"), "ЁёЂ€\xEF\xBF\xBD");
    EXPECT_EQ(DecodeWindows1251("plain"), "plain");
}

TEST(Windows1251, UtfEightBytesReadAsWindows1251GiveMojibake) {
    // A name saved as UTF-8 but read as 1251 decodes byte by byte: "Я" (D0 AF) becomes "РЇ".
    EXPECT_EQ(DecodeWindows1251("\xD0\xAF"), "РЇ");
}

TEST(Paths, Utf8NamesSurviveTheWayThroughFilesystemPaths) {
    test::TempDir dir;
    // Names the legacy Windows code pages cannot hold, or hold differently.
    for (const std::string name :
         {"Игры", "Сохранение №1.sav", "日本語 ファイル", "naïve café", "plain.txt"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = PathFromUtf8(dir.File(name));
        EXPECT_EQ(PathToUtf8(path), dir.File(name));
        EXPECT_EQ(PathToUtf8(path.filename()), name);
        // A file made through std::filesystem is found by the platform layer under the UTF-8 text,
        // and the other way round: both sides agree on the name on disk.
        std::filesystem::create_directory(path);
        EXPECT_TRUE(Stat(dir.File(name)).isDirectory);
        bool listed = false;
        for (const auto& entry : ListDirectory(dir.Str())) listed = listed || entry.name == name;
        EXPECT_TRUE(listed);
        const std::string inner = PathToUtf8(path / PathFromUtf8(name));
        File(inner, OpenMode::CreateTruncate).Close();
        EXPECT_TRUE(std::filesystem::is_regular_file(PathFromUtf8(inner)));
    }
}

TEST(Files, PositionedIoLengthAndTimesThroughAHandle) {
    test::TempDir dir;
    const std::string path = dir.File("data.bin");
    File f(path, OpenMode::ReadWrite);
    f.Preallocate(1 << 20);
    EXPECT_EQ(f.Size(), 1u << 20);
    const std::string payload = "hello";
    f.WriteAt(4096, std::as_bytes(std::span(payload)));
    std::string back(5, '\0');
    EXPECT_EQ(f.ReadAt(4096, std::as_writable_bytes(std::span(back))), 5u);
    EXPECT_EQ(back, "hello");
    char tail[8];
    EXPECT_EQ(f.ReadAt((1 << 20) - 3, std::as_writable_bytes(std::span(tail))), 3u)
        << "short read at the end";

    const FileTime stamp = 1'700'000'000LL * kTicksPerSecond + 1234567;  // 100-ns precision
    f.SetTimes({stamp, stamp});
    EXPECT_EQ(f.GetTimes().lastWrite, stamp);
    f.Close();
    const auto info = Stat(path);
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.times.lastWrite, stamp);
    EXPECT_EQ(info.times.creation, stamp)
        << "POSIX has no creation time: the write time stands for it";
    EXPECT_FALSE(Stat(dir.File("nothing")).exists);
    EXPECT_THROW(File(dir.File("nothing"), OpenMode::Read), OsError);
}

TEST(Files, AttributesRenameAndRemove) {
    test::TempDir dir;
    const auto a = dir.Write("a.txt", "A");
    EXPECT_FALSE(Stat(a).restricted);
    MakeReadOnly(a);
    EXPECT_TRUE(Stat(a).restricted) << "a check sees what needs clearing without a second look";
    SetNormalAttributes(a);
    EXPECT_FALSE(Stat(a).restricted);
    EXPECT_NE(std::filesystem::status(PathFromUtf8(a)).permissions() &
                  std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    const auto b = dir.Write("b.txt", "B");
    RenameReplace(a, b);
    EXPECT_EQ(test::ReadFile(b), "A");
    EXPECT_TRUE(RemoveFile(b));
    EXPECT_FALSE(RemoveFile(b));
    EXPECT_GT(FreeDiskSpace(dir.Str()), 0u);
}

TEST(Files, ReplaceFileWithLeavesTheNewBytesAndNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir.Write("record.json", "the old record, longer than the new one");
    const std::string text = "new";
    ReplaceFileWith(path, std::as_bytes(std::span(text)), path + ".tmp");
    EXPECT_EQ(test::ReadFile(path), "new");
    EXPECT_FALSE(Stat(path + ".tmp").exists);
    ReplaceFileWith(dir.File("fresh.json"), std::as_bytes(std::span(text)), dir.File("t"));
    EXPECT_EQ(test::ReadFile(dir.File("fresh.json")), "new");
}

// The stub program beside this test executable (tests/support/stub_program).
std::string StubProgram() {
    const auto self = PathFromUtf8(ExecutablePath());
    return PathToUtf8(self.parent_path() / PathFromUtf8(std::string("veltra_stub_program") +
                                                        (PathSeparator() == '\\' ? ".exe" : "")));
}

TEST(Files, AnExclusiveLockKeepsOtherHandlesOutUntilItsHandleCloses) {
    test::TempDir dir;
    const std::string path = dir.File("lock");
    File first(path, OpenMode::ReadWrite);
    ASSERT_TRUE(first.TryLockExclusive());
    File second(path, OpenMode::ReadWrite);
    EXPECT_FALSE(second.TryLockExclusive());
    EXPECT_FALSE(second.TryLockExclusive()) << "a refusal takes nothing";
    first.Close();
    EXPECT_TRUE(second.TryLockExclusive());
}

TEST(Processes, StartedProgramGetsItsArgumentsVerbatimAndItsFolder) {
    test::TempDir dir;
    const std::string out = dir.File("args.txt");
    // What a command line could mangle: blanks, quotes, backslashes before quotes and at the end,
    // an empty argument, shell and cmd metacharacters, Cyrillic.
    const std::vector<std::string> args = {"plain",
                                           "with blank",
                                           "quote\"inside",
                                           "trailing\\",
                                           "two\\\\\"quoted",
                                           "",
                                           "-start server(Сохранение №1/single)",
                                           "$(id) `id` %PATH% & | ^ < >",
                                           "tab\tand  two"};
    std::vector<std::string> argv = {out};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_GT(StartDetached(StubProgram(), argv, dir.Str()), 0);
    // The program runs on its own; wait (generously) for its whole answer: the file exists
    // before the program has written every line.
    const auto answered = [&] {
        return Stat(out).exists && static_cast<std::size_t>(std::ranges::count(
                                       test::ReadFile(out), '\n')) >= args.size() + 1;
    };
    for (int i = 0; i < 3000 && !answered(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Stat(out).exists) << "the started program never wrote " << out;
    std::vector<std::string> lines;
    std::string text = test::ReadFile(out);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), args.size() + 1) << text;
    EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(lines[0]), dir.Path())) << lines[0];
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(lines[i + 1], args[i]);
    EXPECT_THROW(StartDetached(dir.File("no-such-program"), {}, dir.Str()), OsError);
}

// Reads a file the stub program writes on its own, waiting (generously) for it to appear.
std::string AwaitFile(const std::string& path) {
    for (int i = 0; i < 3000 && !Stat(path).exists; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Stat(path).exists) << "the started program never wrote " << path;
    return test::ReadFile(path);
}

// The access token in our environment must not reach the engine, wine, a browser or a tool run
// in our place; the rest of the environment is passed on.
TEST(Processes, StartedProgramsGetNoVeltraVariables) {
    test::SetEnv("VELTRA_ACCESS_TOKEN", "ghp_secretForTheLauncherOnly");
    test::SetEnv("VELTRA_REPOSITORY", "owner/name");
    test::SetEnv("GAME_SETTING_FOR_CHILD", "kept");
    test::TempDir dir;
    const std::vector<std::string> names = {"VELTRA_ACCESS_TOKEN", "VELTRA_REPOSITORY",
                                            "GAME_SETTING_FOR_CHILD"};
    std::vector<std::string> args = {"--env", dir.File("detached.txt")};
    args.insert(args.end(), names.begin(), names.end());
    StartDetached(StubProgram(), args, dir.Str());
    const std::string detached = AwaitFile(dir.File("detached.txt"));
    args[1] = dir.File("child.txt");
    ChildProcess child(StubProgram(), args, {});
    const int code = child.Wait();
    test::UnsetEnv("VELTRA_ACCESS_TOKEN");
    test::UnsetEnv("VELTRA_REPOSITORY");
    test::UnsetEnv("GAME_SETTING_FOR_CHILD");
    EXPECT_EQ(code, 0);
    const std::string expected =
        "VELTRA_ACCESS_TOKEN unset\nVELTRA_REPOSITORY unset\nGAME_SETTING_FOR_CHILD=kept\n";
    EXPECT_EQ(detached, expected);
    EXPECT_EQ(test::ReadFile(dir.File("child.txt")), expected);
}

// A child's output on both streams (more than a pipe holds), its exit code, its folder, its
// arguments verbatim, and the variables given to it (added, replaced, removed).
TEST(Processes, AChildProcessIsHeardOutWithItsExitCode) {
    test::SetEnv("STUB_REMOVED", "gone");
    test::SetEnv("STUB_REPLACED", "old");
    test::TempDir dir;
    ChildProcess::Options options;
    options.workingDirectory = dir.Str();
    options.environment = {{"STUB_ADDED", "a b"},
                           {"STUB_REPLACED", "new"},
                           {"STUB_REMOVED", std::nullopt},
                           {"VELTRA_GIVEN", "given on purpose"}};
    ChildProcess child(
        StubProgram(),
        {"--talk", "7", "with blank", "quote\"inside", "trailing\\", "", "env:STUB_ADDED",
         "env:STUB_REPLACED", "env:STUB_REMOVED", "env:VELTRA_GIVEN", "big"},
        options);
    std::string out, err;
    const int code = child.Wait(out, err);
    // A Windows program's text output ends its lines with "\r\n".
    std::erase(out, '\r');
    std::erase(err, '\r');
    test::UnsetEnv("STUB_REMOVED");
    test::UnsetEnv("STUB_REPLACED");
    EXPECT_EQ(code, 7);
    const std::string big(1024 * 1024, 'x');
    const auto firstLine = out.substr(0, out.find('\n'));
    EXPECT_TRUE(std::filesystem::equivalent(PathFromUtf8(firstLine), dir.Path())) << firstLine;
    const std::string expected =
        "[with blank]\n[quote\"inside]\n[trailing\\]\n[]\nSTUB_ADDED=a b\nSTUB_REPLACED=new\n"
        "STUB_REMOVED unset\nVELTRA_GIVEN=given on purpose\n";
    ASSERT_GT(out.size(), firstLine.size() + 1);
    const std::string rest = out.substr(firstLine.size() + 1);
    EXPECT_EQ(rest.substr(0, expected.size()), expected);
    // 1024 lines of 1023 'x', on each stream.
    const auto xs = [](const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), 'x'));
    };
    EXPECT_EQ(xs(rest), 1024u * 1023u);
    EXPECT_EQ(xs(err), 1024u * 1023u);
    EXPECT_NE(err.find("a line on stderr"), std::string::npos);
}

// Output is read while the child runs, and a child that does not end is ended.
TEST(Processes, AChildProcessIsReadWhileItRunsAndCanBeEnded) {
    ChildProcess child(StubProgram(), {"--talk", "hang"}, {});
    std::string out, err;
    while (out.find("ready") == std::string::npos && child.ReadOutput(out, err, 100)) {
    }
    ASSERT_NE(out.find("ready"), std::string::npos) << "the child ended early: " << err;
    child.Kill();
    EXPECT_NE(child.Wait(), 0);
    EXPECT_FALSE(child.ReadOutput(out, err, 0)) << "both streams are at their end";
    // A program that cannot start: refused at once on Windows; on POSIX the failure comes after
    // fork, as exit code 127.
    bool refused = false;
    int exitCode = 0;
    try {
        ChildProcess missing("/no/such/program-of-ours", {}, {});
        exitCode = missing.Wait();
    } catch (const OsError&) {
        refused = true;
    }
    EXPECT_TRUE(refused || exitCode == 127) << exitCode;
}

#ifndef _WIN32  // POSIX programs, signals and locale variables
TEST(Processes, StartDetachedPassesArgumentsVerbatimWithoutAShell) {
    test::TempDir dir;
    const std::string out = dir.File("args.txt");
    const std::string tricky = "save; touch " + dir.File("pwned") + " $(id) `id` 'q'";
    StartDetached("/bin/sh", {"-c", "printf '%s\\n' \"$PWD\" \"$1\" > " + out, "sh", tricky},
                  dir.Str());
    for (int i = 0; i < 200 && test::ReadFile(out).find('\n', test::ReadFile(out).find('\n') + 1) ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::ReadFile(out), dir.Str() + "\n" + tricky + "\n");
    EXPECT_FALSE(Stat(dir.File("pwned")).exists);
    EXPECT_THROW(StartDetached(dir.File("no-such-program"), {}, dir.Str()), OsError);
}

TEST(Processes, AStartedProgramHasNoSignalBlocked) {
    if (!Stat("/proc/self/status").exists)
        GTEST_SKIP() << "no /proc to read a process's signal mask from";
    // The launcher blocks its stop signals to take them on one thread; the game must not
    // inherit that and ignore Ctrl-C or a plain kill.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    test::TempDir dir;
    const std::string out = dir.File("mask.txt");
    // grep reads its own mask: the one the started program passed on through exec.
    StartDetached("/bin/sh", {"-c", "exec grep SigBlk /proc/self/status > " + out}, dir.Str());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    for (int i = 0; i < 200 && test::ReadFile(out).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::ReadFile(out), "SigBlk:\t0000000000000000\n");
}

// The regional format decides: LC_ALL, then LC_TIME, then LANG; LC_MESSAGES is the messages
// language and does not count.
TEST(Culture, FromTheRegionalFormatVariables) {
    struct Case {
        const char* lcAll;
        const char* lcTime;
        const char* lcMessages;
        const char* lang;
        const char* code;
        const char* name;
    };
    const Case cases[] = {
        {"", "", "", "ru_RU.UTF-8", "rus", "ru-RU"},
        {"de_DE.UTF-8", "", "", "ru_RU.UTF-8", "eng", "de-DE"},             // LC_ALL wins
        {"", "ru_RU.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "rus", "ru-RU"},  // LC_TIME before LANG
        {"en_GB.UTF-8", "ru_RU.UTF-8", "", "", "eng", "en-GB"},
        {"", "", "ru_RU.UTF-8", "en_US.UTF-8", "eng", "en-US"},  // messages language ignored
        {"", "", "", "C", "eng", ""},
        {"", "", "", "", "eng", ""},
        {"ru_UA@euro", "", "", "", "rus", "ru-UA"},
        {"run_BI", "", "", "", "eng", "run-BI"},
    };
    const auto saved = GetEnv("LANG"), savedAll = GetEnv("LC_ALL"),
               savedMsg = GetEnv("LC_MESSAGES"), savedTime = GetEnv("LC_TIME");
    for (const auto& c : cases) {
        veltra::test::SetEnv("LC_ALL", c.lcAll);
        veltra::test::SetEnv("LC_TIME", c.lcTime);
        veltra::test::SetEnv("LC_MESSAGES", c.lcMessages);
        veltra::test::SetEnv("LANG", c.lang);
        const std::string where =
            std::string(c.lcAll) + "|" + c.lcTime + "|" + c.lcMessages + "|" + c.lang;
        EXPECT_EQ(UserCultureCode(), c.code) << where;
        EXPECT_EQ(UserCultureName(), c.name) << where;
    }
    auto restore = [](const char* n, const std::optional<std::string>& v) {
        if (v)
            veltra::test::SetEnv(n, v->c_str());
        else
            veltra::test::UnsetEnv(n);
    };
    restore("LANG", saved);
    restore("LC_ALL", savedAll);
    restore("LC_MESSAGES", savedMsg);
    restore("LC_TIME", savedTime);
}

#endif

}  // namespace
}  // namespace veltra::platform
