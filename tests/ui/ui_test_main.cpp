// One application object for every window test, always headless.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>

#include "ViewModels/app.h"
#include "ui_fixture.h"

Q_IMPORT_QML_PLUGIN(Veltra_UiPlugin)

namespace veltra::ui::test {
App* TheApp = nullptr;
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    veltra::ui::App::ConfigureToolkit();
    veltra::ui::App app(argc, argv);
    veltra::ui::test::TheApp = &app;
    return RUN_ALL_TESTS();
}
