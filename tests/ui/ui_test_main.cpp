// One application object for every window test, always headless.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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
    // (saves and a stub engine go there), removed at the end. A death test's child process runs
    // this again and ends without cleaning up, so it works in its parent's root instead.
    const char* inherited = std::getenv("VELTRA_UI_TEST_ROOT");
    const bool owner = inherited == nullptr;
    const std::filesystem::path root = owner ? std::filesystem::temp_directory_path() /
                                                   ("veltra-ui-root-" + std::to_string(::getpid()))
                                             : std::filesystem::path(inherited);
    std::filesystem::create_directories(root);
    std::filesystem::current_path(root);
    if (owner) ::setenv("VELTRA_UI_TEST_ROOT", root.c_str(), 1);
    struct RemoveRoot {
        std::filesystem::path path;
        ~RemoveRoot() {
            if (path.empty()) return;
            std::error_code ec;
            std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
            std::filesystem::remove_all(path, ec);
        }
    } removeRoot{owner ? root : std::filesystem::path()};
    veltra::ui::App::ConfigureToolkit();
    veltra::ui::App app(argc, argv);
    veltra::ui::test::TheApp = &app;
    return RUN_ALL_TESTS();
}
