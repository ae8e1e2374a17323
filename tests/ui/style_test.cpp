// The look: button backgrounds by class and state, sizes, the link buttons' zoom, the shadowed
// label and the embedded font family.
#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlComponent>
#include <QQmlProperty>
#include <functional>

#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

using StyleTest = WindowFixture;

// Reads the colour actually drawn by the button's background item, not the colour it is heading
// for, so during the 0.1 s animations it returns in-between values.
QColor AreaColour(QQuickItem* button) {
    auto* area = qvariant_cast<QQuickItem*>(button->property("background"));
    return QQmlProperty::read(area, QStringLiteral("color")).value<QColor>();
}

// The colour animations take 0.1 s: wait until the drawn colour settles on `expected`.
::testing::AssertionResult SettlesOn(QQuickItem* button, const char* expected) {
    const QColor want(QString::fromLatin1(expected));
    // Waits up to the default guard of kGuardMs (120 s), so a wrong colour fails only after that
    // whole wait.
    if (Eventually([&] { return AreaColour(button) == want; }))
        return ::testing::AssertionSuccess();
    // Reads the colour again after the wait, so the message shows the colour the button ended on.
    return ::testing::AssertionFailure()
           << button->objectName().toStdString() << " shows "
           << AreaColour(button).name().toStdString() << ", not " << expected;
}

TEST_F(StyleTest, SidebarButtonsAreBlueForTheCurrentPageAndDarkRedOtherwise) {
    Start();
    QQuickItem* home = Find("homeButton");
    QQuickItem* load = Find("loadButton");
    // Parks the pointer at x 5, 150 pixels above the bottom edge, away from both buttons, so each
    // shows its resting colour: blue for the current page, dark red otherwise.
    QTest::mouseMove(window.get(), QPoint(5, window->height() - 150));
    EXPECT_TRUE(SettlesOn(home, "#3F71D9"));
    EXPECT_TRUE(SettlesOn(load, "#770000"));

    QTest::mouseMove(window.get(), Centre(home));
    // Under the pointer each class turns lighter: the current page's blue #3F71D9 becomes #4A80F1.
    EXPECT_TRUE(SettlesOn(home, "#4A80F1"));
    QTest::mouseMove(window.get(), Centre(load));
    EXPECT_TRUE(SettlesOn(load, "#8B0000"));
    // Moving onto the load button leaves the home button, which must fall back to its resting
    // blue.
    EXPECT_TRUE(SettlesOn(home, "#3F71D9"));

    // Pressed: dark red again for a plain button, light blue for the current page's.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(home));
    // The pointer is already over the home button, so pressing shows the same light blue as
    // hovering.
    EXPECT_TRUE(SettlesOn(home, "#4A80F1"));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(home));
    // Hovers before pressing so the press lands on a hovered button: pressed shows #770000, the
    // resting red, not the hover red #8B0000.
    QTest::mouseMove(window.get(), Centre(Find("logButton")));
    QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(Find("logButton")));
    EXPECT_TRUE(SettlesOn(Find("logButton"), "#770000"));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(Find("logButton")));
}

TEST_F(StyleTest, ReplacingAnApplicationBrushRepaintsTheButtonsThatUseIt) {
    Start();
    QTest::mouseMove(window.get(), QPoint(5, window->height() - 150));
    AppResources* resources = AppResources::Instance();
    const QVariant before = resources->property("ButtonSidebarBackground");
    // The brush lives on the one shared AppResources instance, and both a sidebar and a window
    // button are expected to follow it.
    resources->setProperty("ButtonSidebarBackground", QColor("#123456"));
    EXPECT_TRUE(SettlesOn(Find("loadButton"), "#123456"));
    EXPECT_TRUE(SettlesOn(Find("minimizeButton"), "#123456"));
    // Puts the old brush back so later tests in this process see the default colours, and checks
    // that buttons follow the restore too.
    resources->setProperty("ButtonSidebarBackground", before);
    EXPECT_TRUE(SettlesOn(Find("loadButton"), "#770000"));
}

TEST_F(StyleTest, ToolbarButtonsAreThirtyPixelSquaresWithCentredIcons) {
    Start();
    for (const char* name : {"minimizeButton", "maximizeButton", "closeButton"}) {
        QQuickItem* button = Find(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->size(), QSizeF(30, 30)) << name;
        auto* picture = button->findChild<QQuickItem*>(QStringLiteral("picture"));
        ASSERT_NE(picture, nullptr);
        EXPECT_EQ(picture->width(), 30);
        // The picture's centre is mapped into the button's coordinates and must lie within half a
        // pixel of (15, 15).
        const QPointF centre =
            picture->mapToItem(button, QPointF(picture->width() / 2, picture->height() / 2));
        EXPECT_NEAR(centre.x(), 15, 0.5);
        EXPECT_NEAR(centre.y(), 15, 0.5);
    }
    // The window buttons lie over the page's top edge, right-aligned with a margin of 10.
    QQuickItem* close = Find("closeButton");
    // Window coordinates of the close button's top-right corner; it must lie between 20 and 10
    // pixels in from the window's right edge.
    const QPointF topRight = close->mapToScene(QPointF(close->width(), 0));
    EXPECT_GT(topRight.x(), window->width() - 20);
    EXPECT_LE(topRight.x(), window->width() - 10);
}

TEST_F(StyleTest, LinkButtonsStayTransparentAndZoomTheirPictureUnderThePointer) {
    Start();
    QQuickItem* link = Find("linkButton");
    ASSERT_NE(link, nullptr);
    auto* picture = link->findChild<QQuickItem*>(QStringLiteral("picture"));
    ASSERT_NE(picture, nullptr);
    // The zoom may sit on the picture or on its parent, so the drawn scale is their product: 0.8
    // at rest, 0.88 under the pointer, which is 0.8 times the area's 1.1.
    auto drawnScale = [&] { return picture->scale() * picture->parentItem()->scale(); };
    QTest::mouseMove(window.get(), QPoint(5, 5));
    EXPECT_TRUE(Eventually([&] { return qFuzzyCompare(drawnScale(), 0.8); }));
    EXPECT_EQ(AreaColour(link).alpha(), 0);

    QTest::mouseMove(window.get(), Centre(link));
    // The picture grows over 0.1 s rather than jumping.
    EXPECT_LT(drawnScale(), 0.88);
    EXPECT_TRUE(Eventually([&] { return qFuzzyCompare(drawnScale(), 0.88); })) << drawnScale();
    EXPECT_EQ(AreaColour(link).alpha(), 0);
    // The background area zooms with it and stays transparent.
    auto* area = qvariant_cast<QQuickItem*>(link->property("background"));
    EXPECT_TRUE(Eventually([&] { return qFuzzyCompare(area->scale(), 1.1); }));

    QTest::mouseMove(window.get(), QPoint(5, 5));
    EXPECT_TRUE(Eventually([&] { return qFuzzyCompare(drawnScale(), 0.8); }));
}

TEST_F(StyleTest, TheStatusLabelIsTwentyFourPixelBenderWithItsShadow) {
    Start();
    QQuickItem* status = Find("statusLabel");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->isVisible());
    EXPECT_EQ(status->property("text").toString(), "Validating access...");
    const QFont font = status->property("font").value<QFont>();
    EXPECT_EQ(font.family(), "Bender");
    EXPECT_EQ(font.pixelSize(), 24);
    EXPECT_EQ(status->property("color").value<QColor>(), QColor("#FFFFFF"));
    EXPECT_TRUE(QQmlProperty::read(status, QStringLiteral("layer.enabled")).toBool());
    // The shadow: depth 6 at 150 degrees is 5.2 to the left and 3 down, blurred over 6.
    QObject* shadow = nullptr;
    // Searches the whole tree by class-name prefix; if several items match, the last one visited
    // is kept.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
        if (QString::fromLatin1(item->metaObject()->className()).startsWith("DropShadow"))
            shadow = item;
        for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window->contentItem());
    ASSERT_NE(shadow, nullptr);
    // 6 times cos 150 degrees is about -5.196, hence the 0.001 tolerance; 6 times sin 150 degrees
    // is 3 up to rounding.
    EXPECT_NEAR(shadow->property("horizontalOffset").toDouble(), -5.196, 0.001);
    EXPECT_NEAR(shadow->property("verticalOffset").toDouble(), 3.0, 1e-9);
    EXPECT_EQ(shadow->property("radius").toDouble(), 6.0);
    EXPECT_EQ(shadow->property("color").value<QColor>(), QColor(0, 0, 0, 255));
}

TEST(StyledComboBox, AToolbarBoxOpensAboveItselfAndAPlainOneBelow) {
    // Builds a separate window from inline QML on the app's engine; both boxes sit at y 200 of
    // 400, so there is room above and below, and only toolbarBox decides where they open.
    QQmlComponent component(&TheApp->Engine());
    component.setData(
        "import QtQuick\nimport Veltra.Ui\nWindow { width: 300; height: 400; visible: true\n"
        "  StyledComboBox { objectName: 'plain'; y: 200; model: ['a', 'b', 'c'] }\n"
        "  StyledComboBox { objectName: 'toolbar'; y: 200; toolbarBox: true; model: ['a', 'b', "
        "'c'] } }",
        QUrl());
    // The created root is owned here and destroyed at the end of the test; if creation fails, the
    // component's errors are shown.
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    for (const char* name : {"plain", "toolbar"}) {
        auto* box = root->findChild<QQuickItem*>(QString::fromLatin1(name));
        ASSERT_NE(box, nullptr);
        auto* popup = qvariant_cast<QObject*>(box->property("popup"));
        ASSERT_NE(popup, nullptr);
        // The popup is opened through its invokable method, then the test waits for the "opened"
        // property because opening need not finish at once.
        QMetaObject::invokeMethod(popup, "open");
        ASSERT_TRUE(Eventually([&] { return popup->property("opened").toBool(); }));
        const double y = popup->property("y").toDouble();
        if (std::string(name) == "toolbar") {
            EXPECT_LT(y, 0) << "opens above";
            // A y of minus the popup's height puts the popup's bottom edge exactly on the box's
            // top edge.
            EXPECT_DOUBLE_EQ(y, -popup->property("height").toDouble());
        } else {
            EXPECT_DOUBLE_EQ(y, box->height()) << "opens below";
        }
    }
}

TEST(Fonts, BenderIsTheEmbeddedFamilyInFourWeightsWithCyrillic) {
    // The font files declare the family Roboto, and the name Bender must have Roboto among its
    // substitutes.
    EXPECT_TRUE(QFont::substitutes(QStringLiteral("Bender"))
                    .contains(QStringLiteral("Roboto"), Qt::CaseInsensitive));
    struct Face {
        const char* file;
        const char* style;
    };
    for (const Face& f : {Face{"black", "Black"}, Face{"bold", "Bold"}, Face{"light", "Light"},
                          Face{"regular", "Regular"}}) {
        // Builds the resource path from the file stem, for example
        // ":/Assets/Fonts/bender.bold.otf".
        QFile file(QStringLiteral(":/Assets/Fonts/bender.%1.otf").arg(QString::fromLatin1(f.file)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.file;
        // Each face is added from its bytes and gets its own id; -1 means the data was rejected.
        const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
        ASSERT_NE(id, -1) << f.file;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        ASSERT_TRUE(families.contains(QStringLiteral("Roboto"))) << f.file;
        EXPECT_TRUE(
            QFontDatabase::styles(QStringLiteral("Roboto")).contains(QString::fromLatin1(f.style)))
            << f.style;
        // Removes only the copy added here, so each pass of the loop starts from the same
        // database.
        QFontDatabase::removeApplicationFont(id);
    }
    // Runs after every copy added in the loop was removed, so it checks Roboto as the font
    // database otherwise knows it.
    EXPECT_TRUE(
        QFontDatabase::writingSystems(QStringLiteral("Roboto")).contains(QFontDatabase::Cyrillic));
}

}  // namespace
}  // namespace veltra::ui::test
