// veltra-ui-screenshot OUT_DIR: renders the main window to PNG files for people to look at, one
// per state: the home page with an update to download, its release notes, waiting for the rate
// limit, downloading, paused, a failed download, a transfer waiting to retry, up to date, the
// failed start-up reads (release not found, server unreachable, rate limit), the log page, and the
// saves page with two demo saves, in English and Russian where the text matters. Everything comes
// from the local release server (127.0.0.1). It works in a temporary game root of its own. Run it
// under a display (scripts/screenshot).

#include <QtQml/qqmlextensionplugin.h>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>

#include "ViewModels/app.h"
#include "ViewModels/application_helper.h"
#include "ViewModels/service_provider.h"
#include "app/logger.h"
#include "app/settings.h"
#include "app/static_globals.h"
#include "download/constants.h"
#include "download/file_hasher.h"
#include "platform/platform.h"
#include "release_server.h"

Q_IMPORT_QML_PLUGIN(Veltra_UiPlugin)

namespace {

namespace fs = std::filesystem;

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <class Condition>
bool WaitFor(Condition done, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        Settle(50);
    }
    return done();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// An uncompressed 32-bit DDS picture: an evening sky over dark hills, in two moods.
std::string DemoScreenshot(std::uint32_t w, std::uint32_t h, bool night) {
    std::string d(128 + std::size_t{w} * h * 4, '\0');
    auto put = [&](std::size_t offset, std::uint32_t v) { std::memcpy(&d[offset], &v, 4); };
    std::memcpy(d.data(), "DDS ", 4);
    put(4, 124);
    put(8, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000);
    put(12, h);
    put(16, w);
    put(20, w * 4);
    put(76, 32);
    put(80, 0x41);  // RGB with alpha
    put(88, 32);
    put(92, 0x00FF0000);
    put(96, 0x0000FF00);
    put(100, 0x000000FF);
    put(104, 0xFF000000);
    put(108, 0x1000);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const double fy = static_cast<double>(y) / h, fx = static_cast<double>(x) / w;
            const double hill = 0.72 - 0.08 * std::sin(fx * 7.0) - 0.05 * std::sin(fx * 17.0 + 1.0);
            double r, g, b;
            if (fy > hill) {
                r = 20 + 10 * fx, g = 24, b = 18;
            } else if (night) {
                r = 10 + 30 * fy, g = 16 + 40 * fy, b = 60 + 90 * fy;
                if ((x * 7919 + y * 104729) % 997 == 0) r = g = b = 230;  // stars
            } else {
                r = 90 + 160 * fy, g = 60 + 70 * fy, b = 120 - 60 * fy;
                const double dx = fx - 0.7, dy = fy - 0.55;
                if (dx * dx * 3.2 + dy * dy < 0.006) r = 255, g = 200, b = 90;  // the sun
            }
            const std::size_t at = 128 + (std::size_t{y} * w + x) * 4;
            d[at] = static_cast<char>(b);
            d[at + 1] = static_cast<char>(g);
            d[at + 2] = static_cast<char>(r);
            d[at + 3] = static_cast<char>(255);
        }
    }
    return d;
}

// A save name as the game stores it: UTF-8 bytes written through the windows-1251 code page.
std::string StoredName(const std::string& utf8) {
    std::string stored;
    for (char c : utf8) stored += veltra::platform::DecodeWindows1251(std::string(1, c));
    return stored;
}

// An item by object name in the visual tree below `item`.
QQuickItem* FindItem(QQuickItem* item, const QString& name) {
    if (item == nullptr) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = FindItem(child, name)) return found;
    return nullptr;
}

void Touch(const fs::path& path, const std::string& bytes, std::int64_t secondsAgo) {
    WriteFile(path, bytes);
    const auto t = veltra::platform::NowUtc() - secondsAgo * veltra::platform::kTicksPerSecond;
    veltra::platform::SetFileTimes(path.string(), {t, t});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltra-ui-screenshot OUT_DIR\n");
        return 2;
    }
    const QString outDir = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(outDir);

    // A demo game root: two saves with screenshots, and a release to download.
    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("veltra-screenshot-" + std::to_string(rd()));
    const fs::path saves = root / "_appdata_" / "savedgames";
    Touch(saves / "first_steps.sav", "save", 3600);
    Touch(saves / "first_steps.dds", DemoScreenshot(640, 360, false), 3600);
    Touch(saves / (StoredName("последний_рубеж") + ".sav"), "save", 60);
    Touch(saves / (StoredName("последний_рубеж") + ".dds"), DemoScreenshot(640, 360, true), 60);
    const fs::path release = root.parent_path() / (root.filename().string() + "-release");
    std::string data(12 * 1024 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    WriteFile(release / "gamedata.db0", data);
    const auto bytes = std::as_bytes(std::span(data.data(), data.size()));
    const std::string digest =
        veltra::download::FileHasher::Digest(bytes.last(veltra::download::kChunkWindow));
    WriteFile(release / "index.json",
              "[{\"name\":\"gamedata.db0\",\"hash\":\"" + digest + "\",\"directory\":\"db\"}]");
    veltra::ReleaseServerOptions serverOptions;
    serverOptions.root = release.string();
    serverOptions.releaseName = "Spring patch";
    serverOptions.releaseBody =
        "## What's new\n\n- A **new** level: the flooded mine\n- Saves load twice as fast\n- "
        "Fixed: the trader's "
        "prices after a reload\n";
    veltra::ReleaseServer server(serverOptions);
    server.Start();
    server.SetThrottle(2 * 1024 * 1024);
    WriteFile(root / "veltra-launcher.json",
              "{\"repository\":\"owner/name\",\"apiBaseUrl\":\"" + server.BaseUrl() + "\"}");
    fs::current_path(root);
    const std::string logsDir = (root / "logs").string();

    veltra::ui::App::ConfigureToolkit();
    veltra::ui::App app(argc, argv);
    app.OnFrameworkInitializationCompleted(logsDir, (root / "veltra-launcher.json").string());
    QQuickWindow* window = app.MainWindow();
    window->resize(1280, 720);
    window->show();

    auto& main = app.Services()->GetMainViewModel();
    auto& home = app.Services()->GetHomeViewModel();
    WaitFor([&] { return !home.IsBusy(); }, 10000);
    // A few lines of every level for the log page.
    veltra::Logger::Info("Validating 1284 files...");
    veltra::Logger::Warn("bin_x64/gamehost.exe is outdated: size 1048576 differs from 1049600.");
    veltra::Logger::Error(
        "Download of gamedata.db0.part_2 failed (attempt 1 of 5): connection reset.");
    veltra::Logger::Ok("gamedata.db0 verified.");
    veltra::Logger::Info("Start download: 3 files, 4.1GB.");

    int failures = 0;
    auto shoot = [&](const QString& name) {
        Settle(600);
        const QString file = QDir(outDir).filePath(name + QStringLiteral(".png"));
        if (!window->grabWindow().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
    };
    auto language = [&](const char* code) {
        for (QObject* entry : main.Langs()) {
            auto* lang = static_cast<veltra::ui::Lang*>(entry);
            if (lang->Key() == QLatin1String(code)) main.setSelectedLang(lang);
        }
    };
    for (const char* code : {"eng", "rus"}) {
        language(code);
        for (const char* page : {"home", "log"}) {
            (std::string(page) == "home" ? main.GoToHomeCommand() : main.GoToLogCommand())
                ->execute();
            shoot(QStringLiteral("%1-%2").arg(page, code));
        }
    }
    // The release's notes over the home page.
    language("eng");
    main.GoToHomeCommand()->execute();
    Settle(300);
    // The page shown now (an earlier view may still be fading out).
    if (QQuickItem* host = FindItem(window->contentItem(), QStringLiteral("pageHost"))) {
        if (QQuickItem* notes = FindItem(host->property("currentView").value<QQuickItem*>(),
                                         QStringLiteral("releaseNotes")))
            notes->setVisible(true);
    }
    shoot(QStringLiteral("home-notes-eng"));
    main.GoToLogCommand()->execute();  // a new home view, notes closed

    // Failed start-up reads, each in a window of its own over a graph of its own.
    auto failed = [&](const QString& name, const std::string& repository,
                      const std::string& apiBaseUrl, const char* code) {
        veltra::Settings settings;
        settings.repository = repository;
        settings.apiBaseUrl = apiBaseUrl;
        veltra::ui::ServiceProvider services(settings, QString::fromLatin1(code));
        auto& otherMain = services.GetMainViewModel();
        auto other = veltra::ui::MainView::Create(app.Engine(), &otherMain);
        other->resize(1280, 720);
        other->show();
        auto& otherHome = services.GetHomeViewModel();
        WaitFor([&] { return !otherHome.IsBusy(); }, 15000);
        Settle(600);
        const QString file = QDir(outDir).filePath(name + QStringLiteral(".png"));
        if (!other->grabWindow().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            ++failures;
        } else {
            std::printf("%s\n", qPrintable(file));
        }
        other->close();
    };
    failed(QStringLiteral("failed-not-found-eng"), "owner/missing", server.BaseUrl(), "eng");
    failed(QStringLiteral("failed-not-found-rus"), "owner/missing", server.BaseUrl(), "rus");
    // A port nothing listens on: the server is "offline".
    failed(QStringLiteral("failed-offline-eng"), "owner/name", "http://127.0.0.1:9", "eng");
    server.ExhaustRateLimit(std::chrono::seconds(1800));
    failed(QStringLiteral("failed-rate-limit-eng"), "owner/name", server.BaseUrl(), "eng");
    server.SetRateLimit(false, 60, std::chrono::seconds(3600));
    server.SetRateLimit(true, 5000, std::chrono::seconds(3600));
    language("eng");

    // The states of a download, each reached with the server's faults. A state the engine does
    // not reach in time is reported and left out.
    language("eng");
    main.GoToHomeCommand()->execute();
    Settle(300);
    auto state = [&](const QString& name, const std::function<bool()>& reached, int ms) {
        if (WaitFor(reached, ms)) {
            shoot(name);
            return true;
        }
        std::fprintf(stderr, "%s: the state was not reached\n", qPrintable(name));
        ++failures;
        return false;
    };
    const auto key = [&] { return home.ValidationStr()->Key(); };
    // No request left until the reset: the download waits for it, and says until when. Web
    // addresses are not counted, so they are refused here: the API addresses are.
    server.FailNext(1'000'000, 404, "/owner/name/releases/download/");
    server.SetRateLimit(false, 0, std::chrono::seconds(600));
    home.ButtonMainCommand()->execute();
    state(
        QStringLiteral("home-rate-limit-wait-eng"),
        [&] { return key() == QLatin1String("RateLimitedUntil"); }, 15000);
    server.SetRateLimit(false, 60, std::chrono::seconds(3600));
    server.FailNext(0, 404);
    home.CancelCommand()->execute();
    WaitFor([&] { return !home.IsBusy(); }, 30000);

    // Downloading: the current file, the time left, speed, size and the bar.
    home.ButtonMainCommand()->execute();
    const auto moving = [&] {
        return home.TimeLeftStr()->Key().startsWith(QLatin1String("TimeLeft"));
    };
    state(QStringLiteral("home-download-eng"), moving, 15000);
    language("rus");
    shoot(QStringLiteral("home-download-rus"));
    language("eng");
    home.PauseCommand()->execute();
    state(
        QStringLiteral("home-paused-eng"), [&] { return home.IsPaused(); }, 30000);

    // The game's data is gone from storage: the download gives up at once, keeping what arrived.
    server.FailAsset("gamedata.db0", 100000, 404);
    home.ButtonMainCommand()->execute();
    state(
        QStringLiteral("home-failed-download-eng"),
        [&] { return !home.IsBusy() && home.ErrorStr()->Key() == QLatin1String("ErrorDownload"); },
        240000);
    // Passing failures: the transfer waits for its next attempt.
    server.FailAsset("gamedata.db0", 3, 503);
    home.ButtonMainCommand()->execute();
    state(
        QStringLiteral("home-retrying-eng"),
        [&] { return home.TimeLeftStr()->Key() == QLatin1String("Retrying"); }, 15000);
    // Once the game is complete the saves page offers its start button.
    WaitFor([&] { return !home.IsBusy(); }, 60000);
    shoot(QStringLiteral("home-uptodate-eng"));

    main.GoToLoadCommand()->execute();
    Settle(300);
    auto& load = app.Services()->GetLoadViewModel();
    if (!load.Saves().isEmpty())
        load.SetSelectedSave(qobject_cast<veltra::ui::SaveFile*>(load.Saves().front()));
    shoot(QStringLiteral("saves-eng"));
    language("rus");
    shoot(QStringLiteral("saves-rus"));

    window->close();
    server.Stop();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
    fs::remove_all(release, ec);
    return failures == 0 ? 0 : 1;
}
