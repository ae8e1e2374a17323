// The look: button backgrounds by class and state, sizes, the link buttons' zoom, the shadowed
// label and the embedded font family.
#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QQmlProperty>

#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

using StyleTest = WindowFixture;

QColor AreaColour(QQuickItem* button) {
    auto* area = button->findChild<QQuickItem*>(QStringLiteral("contentArea"));
    if (area == nullptr) area = qvariant_cast<QQuickItem*>(button->property("background"));
    return QQmlProperty::read(area, QStringLiteral("color")).value<QColor>();
}

TEST_F(StyleTest, SidebarButtonsAreBlueForTheCurrentPageAndDarkRedOtherwise) {
    Start();
    QQuickItem* home = Find("homeButton");
    QQuickItem* load = Find("loadButton");
    QTest::mouseMove(window.get(), QPoint(5, window->height() - 150));
    Settle(200);
    EXPECT_EQ(AreaColour(home), QColor("#3F71D9"));
    EXPECT_EQ(AreaColour(load), QColor("#770000"));

    QTest::mouseMove(window.get(), Centre(home));
    Settle(200);
    EXPECT_EQ(AreaColour(home), QColor("#4A80F1"));
    QTest::mouseMove(window.get(), Centre(load));
    Settle(200);
    EXPECT_EQ(AreaColour(load), QColor("#8B0000"));
    EXPECT_EQ(AreaColour(home), QColor("#3F71D9"));

    // Pressed: dark red again for a plain button, light blue for the current page's.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(home));
    Settle(200);
    EXPECT_EQ(AreaColour(home), QColor("#4A80F1"));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(home));
    QTest::mouseMove(window.get(), Centre(Find("logButton")));
    QTest::mousePress(window.get(), Qt::LeftButton, {}, Centre(Find("logButton")));
    Settle(200);
    EXPECT_EQ(AreaColour(Find("logButton")), QColor("#770000"));
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, Centre(Find("logButton")));
}

TEST_F(StyleTest, ReplacingAnApplicationBrushRepaintsTheButtonsThatUseIt) {
    Start();
    QTest::mouseMove(window.get(), QPoint(5, window->height() - 150));
    AppResources* resources = AppResources::Instance();
    const QVariant before = resources->property("ButtonSidebarBackground");
    resources->setProperty("ButtonSidebarBackground", QColor("#123456"));
    Settle(200);
    EXPECT_EQ(AreaColour(Find("loadButton")), QColor("#123456"));
    EXPECT_EQ(AreaColour(Find("minimizeButton")), QColor("#123456"));
    resources->setProperty("ButtonSidebarBackground", before);
    Settle(200);
    EXPECT_EQ(AreaColour(Find("loadButton")), QColor("#770000"));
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
        const QPointF centre = picture->mapToItem(button, QPointF(picture->width() / 2, picture->height() / 2));
        EXPECT_NEAR(centre.x(), 15, 0.5);
        EXPECT_NEAR(centre.y(), 15, 0.5);
    }
    // The window buttons lie over the page's top edge, right-aligned with a margin of 10.
    QQuickItem* close = Find("closeButton");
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
    auto drawnScale = [&] { return picture->scale() * picture->parentItem()->scale(); };
    QTest::mouseMove(window.get(), QPoint(5, 5));
    Settle(200);
    EXPECT_DOUBLE_EQ(drawnScale(), 0.8);
    EXPECT_EQ(AreaColour(link).alpha(), 0);

    QTest::mouseMove(window.get(), Centre(link));
    Settle(30);
    EXPECT_GT(drawnScale(), 0.8);  // growing, not jumping
    EXPECT_LT(drawnScale(), 0.88);
    Settle(200);
    EXPECT_NEAR(drawnScale(), 0.88, 1e-9);
    EXPECT_EQ(AreaColour(link).alpha(), 0);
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
}

TEST(Fonts, BenderIsTheEmbeddedFamilyInFourWeightsWithCyrillic) {
    EXPECT_TRUE(QFont::substitutes(QStringLiteral("Bender")).contains(QStringLiteral("Roboto"), Qt::CaseInsensitive));
    struct Face {
        const char* file;
        const char* style;
    };
    for (const Face& f : {Face{"black", "Black"}, Face{"bold", "Bold"}, Face{"light", "Light"},
                          Face{"regular", "Regular"}}) {
        QFile file(QStringLiteral(":/Assets/Fonts/bender.%1.otf").arg(QString::fromLatin1(f.file)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f.file;
        const int id = QFontDatabase::addApplicationFontFromData(file.readAll());
        ASSERT_NE(id, -1) << f.file;
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        ASSERT_TRUE(families.contains(QStringLiteral("Roboto"))) << f.file;
        EXPECT_TRUE(QFontDatabase::styles(QStringLiteral("Roboto")).contains(QString::fromLatin1(f.style))) << f.style;
        QFontDatabase::removeApplicationFont(id);
    }
    EXPECT_TRUE(QFontDatabase::writingSystems(QStringLiteral("Roboto")).contains(QFontDatabase::Cyrillic));
}

}  // namespace
}  // namespace veltra::ui::test
