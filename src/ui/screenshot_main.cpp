// veltra-ui-screenshot OUT_DIR: renders the main window (home and log pages, English and
// Russian) to PNG files for people to look at. Run it under a display (scripts/screenshot).

#include <QDir>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <cstdio>
#include <string>

#include "ViewModels/app.h"
#include "app/logger.h"
#include "platform/platform.h"

Q_IMPORT_QML_PLUGIN(Veltra_UiPlugin)

namespace {

void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltra-ui-screenshot OUT_DIR\n");
        return 2;
    }
    const QString outDir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outDir);
    const std::string logsDir = QDir(outDir).filePath(QStringLiteral(".logs")).toStdString();

    veltra::ui::App::ConfigureToolkit();
    veltra::ui::App app(argc, argv);
    app.OnFrameworkInitializationCompleted(logsDir, std::nullopt);
    QQuickWindow* window = app.MainWindow();
    window->resize(1280, 720);
    window->show();

    auto& main = app.Services()->GetMainViewModel();
    // A few lines of every level for the log page.
    veltra::Logger::Info("Validating 1284 files...");
    veltra::Logger::Warn("bin_x64/gamehost.exe is outdated: size 1048576 differs from 1049600.");
    veltra::Logger::Error("Download of gamedata.db0.part_2 failed (attempt 1 of 5): connection reset.");
    veltra::Logger::Ok("gamedata.db0 verified.");
    veltra::Logger::Info("Start download: 3 files, 4.1GB.");

    int failures = 0;
    for (const char* code : {"eng", "rus"}) {
        for (QObject* entry : main.Langs()) {
            auto* lang = static_cast<veltra::ui::Lang*>(entry);
            if (lang->Key() == QLatin1String(code)) main.setSelectedLang(lang);
        }
        for (const char* page : {"home", "log"}) {
            (std::string(page) == "home" ? main.GoToHomeCommand() : main.GoToLogCommand())->execute();
            Settle(600);
            const QString file = QDir(outDir).filePath(QStringLiteral("%1-%2.png").arg(page, code));
            if (!window->grabWindow().save(file)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                ++failures;
            } else {
                std::printf("%s\n", qPrintable(file));
            }
        }
    }
    QDir(QString::fromStdString(logsDir)).removeRecursively();
    return failures == 0 ? 0 : 1;
}
