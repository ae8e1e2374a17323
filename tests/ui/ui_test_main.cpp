// One application object for every window test, always headless.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "ViewModels/app.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(Veltra_UiPlugin)

namespace veltra::ui::test {
App* TheApp = nullptr;
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // The launcher's folders follow the working directory: give each run a game root of its own
    // (saves and a stub engine go there), removed at the end.
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("veltra-ui-root-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    std::filesystem::current_path(root);
    struct RemoveRoot {
        std::filesystem::path path;
        ~RemoveRoot() {
            std::error_code ec;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
            std::filesystem::remove_all(path, ec);
        }
    } removeRoot{root};
    veltra::ui::App::ConfigureToolkit();
    veltra::ui::App app(argc, argv);
    veltra::ui::test::TheApp = &app;
    return RUN_ALL_TESTS();
}
