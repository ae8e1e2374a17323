// The saves page: the list, the start button and its command line (through a stub engine), and
// the screenshot with its cache, the not-found picture and the save selected last.
#include <gtest/gtest.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ViewModels/home_view_model.h"
#include "ViewModels/load_view_model.h"
#include "ViewModels/save_image.h"
#include "app/static_globals.h"
#include "fake_files_engine.h"
#include "launch/launcher_helper.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

namespace fs = std::filesystem;
using veltra::test::ReadFile;
using veltra::test::TempDir;

// Joins the fixtures folder, fixed at build time by VELTRA_SAVES_FIXTURES, with a file name.
std::string Fixture(const std::string& name) {
    return std::string(VELTRA_SAVES_FIXTURES) + "/" + name;
}

// Writes the file, creating its folders, then sets both of its file times to the given Unix
// seconds. For example, 1'000'000 becomes 1'000'000 * kTicksPerSecond ticks. The tests rely on
// these times to order saves and to check the shown date.
void Touch(const fs::path& path, std::int64_t unixSeconds, const std::string& content = "save") {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the write is finished before
    // the times are set and cannot overwrite them afterwards.
    std::ofstream(path, std::ios::binary) << content;
    const platform::FileTime t = unixSeconds * platform::kTicksPerSecond;
    platform::SetFileTimes(path.string(), {t, t});
}

// A home page validating over `session` finds the game complete or not.
void SetGameReady(GameSession& session, bool ready) {
    // Runs a short-lived home page with a fake engine over the given session. With NoFiles there
    // is nothing to download, so validation finds the game ready; with Every it does not.
    // Validation finishes asynchronously, so the helper waits until the page is no longer busy.
    RuntimeResource resource(QStringLiteral("eng"));
    auto engine = std::make_shared<FakeFilesEngine>();
    engine->states = ready ? download::FileStates::NoFiles : download::FileStates::Every;
    HomeViewModel home(nullptr, &resource, &session,
                       [engine] { return std::shared_ptr<FilesEngine>(engine); }, {});
    home.ValidateFiles();
    // A fatal assertion in this void helper returns from the helper only; the calling test goes
    // on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !home.IsBusy(); }, kGuardMs));
    ASSERT_EQ(session.IsGameReady(), ready);
}

TEST(LoadViewModelTest, ListsSavesNewestFirstWithDecodedNamesAndTheCaseRules) {
    TempDir dir;
    // "Привет" stored as UTF-8 bytes read through windows-1251.
    const std::string storedCyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // Each byte is decoded on its own through windows-1251 to build the name on disk. The page has
    // to undo this to show the text expected below.
    std::string mangled;
    for (unsigned char b : storedCyrillic)
        mangled += platform::DecodeWindows1251(std::string(1, static_cast<char>(b)));
    // The write times order the .sav files as my.save (4M), the mangled name (3M), GAME (2M) and
    // old (1M). notes.txt and sub/inner.sav are newer but must not appear, because only top-level
    // files with the .sav extension, in any case, are listed.
    Touch(dir.Path() / "old.sav", 1'000'000);
    Touch(dir.Path() / (mangled + ".sav"), 3'000'000);
    Touch(dir.Path() / "GAME.SAV", 2'000'000);
    Touch(dir.Path() / "my.save.sav", 4'000'000);
    Touch(dir.Path() / "notes.txt", 5'000'000);
    Touch(dir.Path() / "sub" / "inner.sav", 6'000'000);

    RuntimeResource resource(QStringLiteral("eng"));
    GameSession session(LaunchTarget::Current(), nullptr);
    LoadViewModel page(&resource, &session, QString::fromStdString(dir.Str()));
    QStringList files, texts;
    // Saves() holds QObject pointers, so each one is cast back to SaveFile to read its fields.
    for (QObject* o : page.Saves()) {
        auto* save = qobject_cast<SaveFile*>(o);
        files << save->FileName();
        texts << save->Text();
        EXPECT_FALSE(save->WriteTime().isEmpty());
    }
    EXPECT_EQ(files, QStringList({"my.save.sav", QString::fromStdString(mangled + ".sav"),
                                  "GAME.SAV", "old.sav"}));
    // Only the last extension is removed, so my.save.sav is shown as my.save.
    EXPECT_EQ(texts, QStringList({"my.save", QString::fromUtf8("Привет"), "GAME", "old"}));
    EXPECT_EQ(page.SelectedSave(), nullptr);
    EXPECT_EQ(page.LoadSaveStr()->Text(), "Start");

    // Without a selection the start button does nothing.
    page.LoadSaveCommand()->execute();
    // With no selection the command returns without running anything and without counting a
    // failure.
    EXPECT_EQ(page.LoadSaveCommand()->Failures(), 0);

    // A folder that does not exist gives an empty list instead of an error.
    LoadViewModel none(&resource, &session, QString::fromStdString(dir.File("missing")));
    EXPECT_TRUE(none.Saves().isEmpty());
}

// The page in the window over the run's own game root (see ui_test_main.cpp), with a stub
// engine that writes its working directory and arguments.
class SavesPageTest : public WindowFixture {
protected:
    // Each test starts with an empty saves folder and no output file left from a previous test.
    // Waiting for the output file to appear then only sees this test's engine call.
    void SetUp() override {
        savesDir = StaticGlobals::Locations::SavedGamesDir();
        fs::remove_all(savesDir);
        fs::create_directories(savesDir);
        output = StaticGlobals::Locations::RootDir() + "/engine-call.txt";
        fs::remove(output);
    }
    // The base fixture is torn down first, then the stub engine's folder and the saves are
    // removed.
    void TearDown() override {
        WindowFixture::TearDown();
        fs::remove_all(StaticGlobals::Locations::BinDir());
        fs::remove_all(savesDir);
    }
    // Writes a shell script in place of the engine. It prints its working directory, then each
    // argument in brackets on its own line, to a .part file. It then renames that file to the
    // output name, so the output appears only once it is complete.
    void InstallStubEngine() {
        const std::string exe =
            StaticGlobals::Locations::BinDir() + "/" + StaticGlobals::Names::EngineExe();
        fs::create_directories(StaticGlobals::Locations::BinDir());
        std::ofstream(exe)
            << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '"
            << output << ".part'\nmv '" << output << ".part' '" << output << "'\n";
        // Makes the script executable for its owner.
        fs::permissions(exe, fs::perms::owner_all);
    }
    // Selects the listed save with the given file name; if several match, the last one wins.
    void Select(const QString& fileName) {
        auto& page = services->GetLoadViewModel();
        for (QObject* o : page.Saves())
            if (qobject_cast<SaveFile*>(o)->FileName() == fileName)
                page.SetSelectedSave(qobject_cast<SaveFile*>(o));
        ASSERT_NE(page.SelectedSave(), nullptr) << fileName.toStdString();
    }
    // The picture of the page shown now (an old view may still be on its way out).
    SaveImage* Picture() {
        // qobject_cast yields null when no item is found or when the item is not a SaveImage.
        return qobject_cast<SaveImage*>(
            FindItem(Host()->currentView(), QStringLiteral("SaveImage")));
    }
    void WaitPicture() {
        // idle() is true once no screenshot conversion is pending for the picture.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Picture()->idle(); }, kGuardMs));
    }

    // Folder the page lists, taken from the program's saved games location.
    std::string savesDir;
    // File the stub engine writes; its presence shows the engine was started.
    std::string output;
};

// Each case starts a fresh window, marks the game ready, selects the save and clicks the start
// button. It then expects the engine's working directory to be the game root, followed by the
// arguments exactly as listed, one per line.
TEST_F(SavesPageTest, TheStartButtonLaunchesTheSaveUnquotedAndClosesTheWindow) {
    InstallStubEngine();
    struct Case {
        std::string file;
        std::vector<std::string> args;
    };
    // The save name without its .sav extension, whatever its case, goes inside server(...). For
    // example, GAME.SAV gives server(GAME/single/alife/load).
    const std::vector<Case> cases = {
        {"my_save_2.sav", {"-start", "server(my_save_2/single/alife/load)", "client(localhost)"}},
        {"GAME.SAV", {"-start", "server(GAME/single/alife/load)", "client(localhost)"}},
        // Shell characters reach the engine as text and run nothing (${IFS} is a blank to a
        // shell; a name with real blanks is never started, below).
        {"a;touch${IFS}pwned$(touch${IFS}pwned2)`touch${IFS}pwned3`.sav",
         {"-start",
          "server(a;touch${IFS}pwned$(touch${IFS}pwned2)`touch${IFS}pwned3`/single/alife/load)",
          "client(localhost)"}},
    };
    // All saves are created before the first window, so every window lists all three.
    for (const Case& c : cases) Touch(fs::path(savesDir) / c.file, 1'000'000);
    for (const Case& c : cases) {
        Start();
        SetGameReady(services->GetGameSession(), true);
        main->GoToLoadCommand()->execute();
        Settle(200);
        Select(QString::fromStdString(c.file));
        Settle();
        QQuickItem* button = Find("loadSaveButton");
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(button));
        // The output file exists only after the script's final rename, so reading it next sees the
        // whole call.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(output); }, kGuardMs)) << c.file;
        std::string expected = StaticGlobals::Locations::RootDir() + "\n";
        for (const auto& a : c.args) expected += "[" + a + "]\n";
        EXPECT_EQ(ReadFile(output), expected) << c.file;
        // A successful start closes the launcher window.
        EXPECT_FALSE(window->isVisible()) << "the launcher closes after the start";
        fs::remove(output);
        // The window is torn down inside the loop so that the next case's Start builds a new one.
        WindowFixture::TearDown();
    }
    // None of the marker files was created in the game root, which was the engine's working
    // directory, or in the saves folder, so no part of the name ran as a command.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(StaticGlobals::Locations::RootDir() + "/" + name));
        EXPECT_FALSE(fs::exists(savesDir + "/" + name));
    }
}

// The engine would read the blanks of "my save 2" as more arguments: the save is listed, the
// start button gives way to the reason, and the command starts nothing.
TEST_F(SavesPageTest, ASaveWithBlanksIsListedWithTheReasonAndNeverStarted) {
    // The stub is installed so that any start would leave an output file.
    InstallStubEngine();
    Touch(fs::path(savesDir) / "my save 2.sav", 1'000'000);
    Start();
    SetGameReady(services->GetGameSession(), true);
    main->GoToLoadCommand()->execute();
    Settle(200);
    Select(QStringLiteral("my save 2.sav"));
    Settle();
    QQuickItem* button = Find("loadSaveButton");
    QQuickItem* reason = Find("loadSaveReason");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(reason, nullptr);
    // For this save, the reason replaces the start button instead of appearing next to it.
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(reason->isVisible());
    // The reason quotes the name without its .sav extension.
    EXPECT_TRUE(reason->property("text").toString().contains(
        QStringLiteral("\"my save 2\" cannot be started from here")))
        << reason->property("text").toString().toStdString();
    auto& page = services->GetLoadViewModel();
    // Running the command directly, bypassing the hidden button, also starts nothing.
    page.LoadSaveCommand()->execute();
    EXPECT_TRUE(window->isVisible()) << "nothing started, so the launcher stays";
    EXPECT_FALSE(fs::exists(output));
}

// The engine file is left without execute permission, and /bin/sh is configured as the runner. The
// expected output only appears if the runner is given the engine file as its argument.
TEST_F(SavesPageTest, TheEngineRunsThroughTheRunnerFromTheSettings) {
    InstallStubEngine();
    // Not executable itself: only the runner can start it.
    fs::permissions(StaticGlobals::Locations::BinDir() + "/" + StaticGlobals::Names::EngineExe(),
                    fs::perms::owner_read | fs::perms::owner_write);
    Touch(fs::path(savesDir) / "run.sav", 1'000'000);
    Settings settings;
    // The runner is a list, here with one entry.
    settings.engineRunner = {"/bin/sh"};
    Start(QStringLiteral("eng"), settings);
    SetGameReady(services->GetGameSession(), true);
    Select(QStringLiteral("run.sav"));
    services->GetLoadViewModel().LoadSaveCommand()->execute();
    // A zero count shows the start was not refused.
    EXPECT_EQ(services->GetLoadViewModel().LoadSaveCommand()->Failures(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(output); }, kGuardMs));
    EXPECT_EQ(ReadFile(output),
              StaticGlobals::Locations::RootDir() +
                  "\n[-start]\n[server(run/single/alife/load)]\n[client(localhost)]\n");
}

// The button's visibility is read from the game state at the time the load view is built. A view
// built while the game was not ready keeps the button hidden until a new view is built.
TEST_F(SavesPageTest, TheStartButtonShowsOnlyIfTheGameWasReadyWhenTheViewWasBuilt) {
    Touch(fs::path(savesDir) / "one.sav", 1'000'000);
    Start();
    // The game is marked not ready before the load view is built.
    SetGameReady(services->GetGameSession(), false);
    main->GoToLoadCommand()->execute();
    Settle(200);
    EXPECT_FALSE(Find("loadSaveButton")->isVisible());
    Select(QStringLiteral("one.sav"));
    Settle();
    EXPECT_FALSE(Find("loadSaveButton")->isVisible()) << "not ready when the view was built";

    SetGameReady(services->GetGameSession(), true);
    Settle();
    EXPECT_FALSE(Find("loadSaveButton")->isVisible()) << "the view keeps what it saw";
    // Leaving the page and coming back builds a new view, which now sees the game as ready.
    main->GoToHomeCommand()->execute();
    main->GoToLoadCommand()->execute();
    Settle(200);
    EXPECT_TRUE(Find("loadSaveButton")->isVisible());
    // Even in a view built while the game was ready, the button needs a selected save to be
    // visible.
    services->GetLoadViewModel().SetSelectedSave(nullptr);
    Settle();
    EXPECT_FALSE(Find("loadSaveButton")->isVisible());
    // The button's text is still Start while it is hidden.
    EXPECT_EQ(TextOf("loadSaveButton"), "Start");
}

TEST_F(SavesPageTest, TheListShowsNameAndTimeAndAClickSelects) {
    Touch(fs::path(savesDir) / "first.sav", 2'000'000);
    Touch(fs::path(savesDir) / "second.sav", 1'000'000);
    Start();
    main->GoToLoadCommand()->execute();
    Settle(200);
    auto* list = Find("saveList");
    ASSERT_NE(list, nullptr);
    // The list takes 40% of the content area's width, within one pixel.
    EXPECT_NEAR(list->width(), Host()->width() * 0.4, 1);
    QQuickItem* name = Find("saveName");
    ASSERT_NE(name, nullptr);
    // first.sav is newer (2M against 1M), so its name is the first found.
    EXPECT_EQ(name->property("text").toString(), "first");
    // The save name is shown in the Bender font.
    EXPECT_EQ(name->property("font").value<QFont>().family(), "Bender");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, Centre(name));
    Settle();
    ASSERT_NE(services->GetLoadViewModel().SelectedSave(), nullptr);
    EXPECT_EQ(services->GetLoadViewModel().SelectedSave()->FileName(), "first.sav");
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
    // The Down key moves the selection in the view model before keyClick returns.
    QTest::keyClick(window.get(), Qt::Key_Down);
    EXPECT_EQ(services->GetLoadViewModel().SelectedSave()->FileName(), "second.sav");
    // The highlight follows the view model, whoever changes it.
    services->GetLoadViewModel().SetSelectedSave(nullptr);
    // Index -1 means no row is highlighted once the view model's selection is cleared from code.
    EXPECT_EQ(list->property("currentIndex").toInt(), -1);
    Select(QStringLiteral("first.sav"));
    EXPECT_EQ(list->property("currentIndex").toInt(), 0);
}

TEST_F(SavesPageTest, ThePictureIsTheScreenshotOrNotFoundCachedForTheRunAndOfTheLastSelection) {
    // Six saves with the same time. Their screenshots: a is 32-bit BGRA, d is BC1, x is 8-bit
    // grey, GAME is RGB565, c holds text that is not an image, and b has none.
    for (const char* name : {"a", "b", "c", "d", "GAME", "x"})
        Touch(fs::path(savesDir) / (std::string(name) + ".sav"), 1'000'000);
    fs::copy_file(Fixture("bgra32.dds"), savesDir + "/a.dds");
    fs::copy_file(Fixture("bc1.dds"), savesDir + "/d.dds");
    fs::copy_file(Fixture("grey8.dds"), savesDir + "/x.dds");
    Touch(fs::path(savesDir) / "c.dds", 1'000'000, "not a picture");
    // GAME.SAV's screenshot is GAME.dds; "GAME.SAV.dds" or the save itself would be wrong.
    fs::copy_file(Fixture("rgb565.dds"), savesDir + "/GAME.dds");
    // The save is renamed to upper case while its screenshot stays GAME.dds, so the lookup must
    // drop the extension whatever its case.
    fs::rename(savesDir + "/GAME.sav", savesDir + "/GAME.SAV");
    Start();
    main->GoToLoadCommand()->execute();
    Settle(200);
    SaveImage* picture = Picture();
    ASSERT_NE(picture, nullptr);
    // Before any selection the picture shows nothing.
    EXPECT_EQ(picture->shown(), "");

    Select(QStringLiteral("a.sav"));
    WaitPicture();
    EXPECT_EQ(picture->shown(), "picture");
    const QImage& image = picture->Picture();
    ASSERT_EQ(image.size(), QSize(7, 5));
    const std::string expected = ReadFile(Fixture("bgra32.expected"));
    // The decoded 7 x 5 image must match the expected raw bytes exactly.
    ASSERT_EQ(static_cast<std::size_t>(image.sizeInBytes()), expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.constBits()), expected.size()),
              expected);

    Select(QStringLiteral("b.sav"));  // no screenshot
    WaitPicture();
    EXPECT_EQ(picture->shown(), "notFound");
    // A missing screenshot shows the NotFound image, compared here by size.
    EXPECT_EQ(picture->Picture().size(), SaveImage::NotFound().size());
    Select(QStringLiteral("c.sav"));  // not a DDS file
    WaitPicture();
    EXPECT_EQ(picture->shown(), "notFound");
    // A file that fails to convert is not cached, so it is tried again when selected later.
    EXPECT_FALSE(services->GetLoadViewModel().Screenshots().contains(
        QString::fromStdString(savesDir + "/c.dds")));
    Select(QStringLiteral("GAME.SAV"));
    WaitPicture();
    EXPECT_EQ(picture->shown(), "picture");
    // An RGB565 screenshot keeps its 16-bit format instead of being widened.
    EXPECT_EQ(picture->Picture().format(), QImage::Format_RGB16);

    // A cached screenshot shows even after its file is gone, in a new view too.
    fs::remove(savesDir + "/a.dds");
    // Going home and back builds a new view, so its picture item is looked up again below.
    main->GoToHomeCommand()->execute();
    main->GoToLoadCommand()->execute();
    Settle(200);
    picture = Picture();
    Select(QStringLiteral("a.sav"));
    // The cached image shows without waiting, even though its file is gone.
    EXPECT_EQ(picture->shown(), "picture") << "from the cache, at once";
    EXPECT_EQ(picture->Picture().size(), QSize(7, 5));

    // A conversion still running when another save is selected does not replace its picture:
    // the cached one shows at once and stays.
    Select(QStringLiteral("d.sav"));
    // d's conversion has just started when a is selected; a comes from the cache at once. When d's
    // conversion ends, it is stored in the cache but does not replace a.
    Select(QStringLiteral("a.sav"));
    WaitPicture();
    // ARGB32 and a's exact bytes show a's picture stayed, not d's BC1 result.
    EXPECT_EQ(picture->Picture().format(), QImage::Format_ARGB32);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(picture->Picture().constBits()), expected.size()),
        expected);
    EXPECT_TRUE(services->GetLoadViewModel().Screenshots().contains(
        QString::fromStdString(savesDir + "/d.dds")))
        << "still cached";
    // Two conversions at once: whichever ends last, the last selection's picture stays.
    Select(QStringLiteral("x.sav"));
    Select(QStringLiteral("GAME.SAV"));
    // GAME's screenshot is dropped from the cache right after it was selected, before x is
    // selected again.
    services->GetLoadViewModel().Screenshots().remove(
        QString::fromStdString(savesDir + "/GAME.dds"));
    Select(QStringLiteral("x.sav"));
    WaitPicture();
    // Grayscale8 is x's format, so the last selection's picture is the one left, not GAME's RGB16.
    EXPECT_EQ(picture->Picture().format(), QImage::Format_Grayscale8);

    // Clearing the selection leaves the picture.
    services->GetLoadViewModel().SetSelectedSave(nullptr);
    Settle();
    // With no selection the last picture stays on screen.
    EXPECT_EQ(picture->shown(), "picture");
    EXPECT_EQ(picture->Picture().format(), QImage::Format_Grayscale8);
}

// The page's own threads convert a screenshot (the result shown once it is in) and the page keeps
// it; a picture with no page converts it on the spot.
TEST(SaveImageConversion, ThePageConvertsOnItsThreadsAndWithoutAPageItIsDoneOnTheSpot) {
    // Two saves, each with a copy of the same 7 x 5 screenshot.
    TempDir dir;
    for (const char* name : {"a", "b"}) {
        Touch(dir.Path() / (std::string(name) + ".sav"), 1'000'000);
        fs::copy_file(Fixture("bgra32.dds"), dir.Path() / (std::string(name) + ".dds"));
    }
    const QString folder = QString::fromStdString(dir.Str());

    // A picture with no page converts inside showSave, so it is idle and showing the image as soon
    // as the call returns.
    SaveImage alone;
    alone.setFolder(folder);
    alone.showSave(QStringLiteral("a.sav"));
    EXPECT_TRUE(alone.idle());
    EXPECT_EQ(alone.shown(), "picture");
    EXPECT_EQ(alone.Picture().size(), QSize(7, 5));

    RuntimeResource resource(QStringLiteral("eng"));
    GameSession session(LaunchTarget::Current(), nullptr);
    LoadViewModel page(&resource, &session, folder);
    SaveImage picture;
    picture.setFolder(folder);
    // Once attached to a page, showSave hands the conversion to the page's threads and returns
    // before the picture exists.
    picture.setPage(&page);
    picture.showSave(QStringLiteral("b.sav"));
    EXPECT_FALSE(picture.idle()) << "converted on a worker, not here";
    EXPECT_EQ(picture.shown(), "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return picture.idle(); }, kGuardMs));
    EXPECT_EQ(picture.shown(), "picture");
    EXPECT_EQ(picture.Picture().size(), QSize(7, 5));
    // The page's pool has used exactly one thread for this single conversion.
    EXPECT_EQ(page.Conversions().ThreadCount(), 1u);
    // The page keeps it for the rest of the run: a new view shows it at once.
    EXPECT_TRUE(page.Screenshots().contains(QString::fromStdString(dir.Str() + "/b.dds")));
    // A new picture over the same page finds b in the page's cache and shows it without waiting.
    SaveImage again;
    again.setFolder(folder);
    again.setPage(&page);
    again.showSave(QStringLiteral("b.sav"));
    EXPECT_TRUE(again.idle());
    EXPECT_EQ(again.shown(), "picture");
}

// DDS colours are straight alpha: a half-transparent pixel keeps its full colour values.
TEST(SaveImageConversion, ColoursWithPartialAlphaAreStraightNotPremultiplied) {
    struct Case {
        const char* fixture;
        // The expected colour of pixel `i` from the raw little-endian pixel bytes.
        int bytesPerPixel;
        // Builds the expected straight-alpha colour from one pixel's raw bytes.
        std::function<QColor(const unsigned char*)> colour;
    };
    const std::vector<Case> cases = {
        {"bgra32", 4, [](const unsigned char* p) { return QColor(p[2], p[1], p[0], p[3]); }},
        {"argb4444", 2,
         [](const unsigned char* p) {
             // Reads the 16-bit pixel as little-endian. The top nibble is alpha, then red, green
             // and blue. Multiplying by 17 maps 0..15 onto 0..255, for example 0xF to 255 and 0x8
             // to 136.
             const unsigned v = p[0] | (unsigned(p[1]) << 8);
             return QColor(int((v >> 8) & 0xF) * 17, int((v >> 4) & 0xF) * 17, int(v & 0xF) * 17,
                           int((v >> 12) & 0xF) * 17);
         }},
    };
    for (const Case& c : cases) {
        const QImage image =
            SaveImage::ConvertDDS(QString::fromStdString(Fixture(std::string(c.fixture) + ".dds")));
        const std::string raw = ReadFile(Fixture(std::string(c.fixture) + ".expected"));
        // The raw file must hold exactly width x height pixels; for the 7 x 5 bgra32 fixture that
        // is 7 * 5 * 4 = 140 bytes.
        ASSERT_EQ(raw.size(), std::size_t(image.width() * image.height() * c.bytesPerPixel))
            << c.fixture;
        int partial = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Pixel (x, y) starts at byte (y * width + x) * bytesPerPixel of the raw data.
                const auto* p = reinterpret_cast<const unsigned char*>(raw.data()) +
                                (std::size_t(y) * image.width() + x) * c.bytesPerPixel;
                const QColor want = c.colour(p);
                // Counts pixels with alpha strictly between 0 and 255, where straight and
                // premultiplied values differ.
                if (want.alpha() > 0 && want.alpha() < 255) ++partial;
                // If the colour were premultiplied, a red of 200 at alpha 128 would come back near
                // 100, so comparing the full rgba catches it.
                EXPECT_EQ(image.pixelColor(x, y).rgba(), want.rgba())
                    << c.fixture << " at " << x << "," << y;
            }
        }
        // Without any partial-alpha pixel the comparison could not tell straight from
        // premultiplied colour.
        EXPECT_GT(partial, 0) << c.fixture
                              << ": the fixture must hold partial alpha to show the fault";
    }
}

TEST_F(SavesPageTest, TheScreenshotKeepsItsProportionsBelowTheWindowButtonsAndTheDateIsWhole) {
    Touch(fs::path(savesDir) / "a save with a rather long name to cut.sav", 1'000'000);
    fs::copy_file(Fixture("bgra32.dds"), savesDir + "/a save with a rather long name to cut.dds");
    Start();
    // 800 x 450 is the window's minimum size. Each size gets a freshly built load view.
    for (const QSize size : {QSize(800, 450), QSize(1600, 1000)}) {
        window->resize(size);
        main->GoToHomeCommand()->execute();
        main->GoToLoadCommand()->execute();
        Settle(200);
        Select(QStringLiteral("a save with a rather long name to cut.sav"));
        WaitPicture();
        SaveImage* picture = Picture();
        const QRectF drawn = picture->PictureRect();
        ASSERT_FALSE(drawn.isEmpty());
        // The drawn rectangle keeps the screenshot's 7:5 ratio within 0.01.
        EXPECT_NEAR(drawn.width() / drawn.height(), 7.0 / 5.0, 0.01)
            << "the 7x5 screenshot is not stretched";
        // The rectangle is shrunk by a pixel on each side so that rounding at the edges does not
        // fail the containment check.
        EXPECT_TRUE(QRectF(0, 0, picture->width(), picture->height())
                        .contains(drawn.adjusted(1, 1, -1, -1)));
        // Nothing under the window buttons.
        const QRectF buttons = Find("toolbar")->mapRectToScene(
            QRectF(0, 0, Find("toolbar")->width(), Find("toolbar")->height()));
        // Both rectangles are mapped to scene coordinates before they are compared.
        EXPECT_FALSE(picture->mapRectToScene(drawn).intersects(buttons)) << size.width();
        // The date in full, the name cut where it must be.
        QQuickItem* time = Find("saveTime");
        QQuickItem* name = Find("saveName");
        ASSERT_TRUE(time && name);
        // The time label must not be cut, at either size.
        EXPECT_FALSE(time->property("truncated").toBool()) << size.width();
        // The shown date is the platform's formatting of the same ticks that Touch set.
        EXPECT_EQ(time->property("text").toString().toStdString(),
                  platform::FormatUserDateTime(1'000'000 * platform::kTicksPerSecond));
        // The long name must end at or before the point where the date begins, so it is the name
        // that gets cut.
        EXPECT_LE(name->mapRectToScene(QRectF(0, 0, name->width(), name->height())).right(),
                  time->mapRectToScene(QRectF(0, 0, time->width(), time->height())).left());
    }
}

}  // namespace
}  // namespace veltra::ui::test
