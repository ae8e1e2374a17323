#pragma once
// A main window over a fresh set of view models, shown offscreen.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "ViewModels/app.h"
#include "ViewModels/application_helper.h"
#include "ViewModels/page_host.h"
#include "ViewModels/service_provider.h"

namespace veltra::ui::test {

extern App* TheApp;

// Runs the event loop for `ms` milliseconds (animations are 0.1 s and 0.125 s).
inline void Settle(int ms = 50) {
    QTest::qWait(ms);
}

// How long a test waits for what must happen before it gives up: a guard against hanging only,
// far beyond any honest run on a loaded machine.
inline constexpr int kGuardMs = 120'000;

// Runs the event loop until `done` holds or `timeoutMs` passes; false on time-out.
template <class Predicate>
bool Eventually(Predicate done, int timeoutMs = kGuardMs) {
    return QTest::qWaitFor(done, timeoutMs);
}

// The rows of the log page, as text.
inline QStringList LogRows(LogViewModel& log) {
    QCoreApplication::processEvents();
    QStringList rows;
    for (int i = 0; i < log.Logs()->rowCount(); ++i) rows << log.Logs()->At(i).Text;
    return rows;
}

class WindowFixture : public ::testing::Test {
protected:
    void Start(const QString& culture = QStringLiteral("eng"), Settings settings = {}) {
        services = std::make_unique<ServiceProvider>(std::move(settings), culture);
        // No engine: the home page stays in its first state unless a test drives it.
        services->SetEngineFactory([]() -> std::shared_ptr<FilesEngine> { return nullptr; });
        main = &services->GetMainViewModel();
        window = MainView::Create(TheApp->Engine(), main);
        window->resize(1000, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        Settle();
    }
    void TearDown() override {
        window.reset();
        services.reset();
        QCoreApplication::processEvents();
    }

    // An item by object name, through the visual tree (delegates of repeaters included).
    template <class T = QQuickItem>
    T* Find(const char* name) const {
        const QString wanted = QString::fromLatin1(name);
        if (auto* found = window->findChild<T*>(wanted)) return found;
        return qobject_cast<T*>(FindItem(window->contentItem(), wanted));
    }
    static QQuickItem* FindItem(QQuickItem* item, const QString& name) {
        if (item == nullptr) return nullptr;
        if (item->objectName() == name) return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = FindItem(child, name)) return found;
        return nullptr;
    }
    PageHost* Host() const { return Find<PageHost>("pageHost"); }
    QObject* ShownContext() const {
        QQuickItem* view = Host()->currentView();
        return view ? view->property("dataContext").value<QObject*>() : nullptr;
    }
    QString TextOf(const char* name) const { return Find(name)->property("text").toString(); }
    // A point at the centre of an item, in window coordinates.
    QPoint Centre(QQuickItem* item) const {
        EXPECT_NE(item, nullptr);
        if (item == nullptr) return {};
        return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    }

    std::unique_ptr<ServiceProvider> services;
    MainViewModel* main = nullptr;
    std::unique_ptr<QQuickWindow> window;
};

}  // namespace veltra::ui::test
