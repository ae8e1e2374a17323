#pragma once
// The main window and the commands that act on it.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <memory>

class QQmlEngine;
class QJSEngine;

namespace veltra::ui {

class MainViewModel;

// The main window, built from MainView.qml with the MainViewModel as its data context.
class MainView {
public:
    // Creates a main window (not shown yet) and hands it to the view model's ApplicationHelper,
    // so the window commands act on it. Throws when the view cannot be built.
    static std::unique_ptr<QQuickWindow> Create(QQmlEngine& engine, MainViewModel* viewModel);
};

// The window commands and the moves and resizes the frameless window starts itself, acting on
// the one main window it was given (nothing before that). The views reach it through the
// MainViewModel.
class ApplicationHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made at start-up and reached through the main view model.")
    Q_PROPERTY(int MoveRequests READ MoveRequests NOTIFY MoveRequestsChanged)
public:
    explicit ApplicationHelper(QObject* parent = nullptr) : QObject(parent) {}

    void SetWindow(QQuickWindow* window) { window_ = window; }
    QQuickWindow* Window() const { return window_.data(); }

    void Minimize();
    // Normal becomes maximized; every other state becomes normal.
    void Maximize();
    void Close();

    // A left press nobody handled: hand the window to the system's interactive move.
    Q_INVOKABLE void beginMove();
    // A press on the window's edge: hand it to the system's interactive resize (Qt::Edges).
    Q_INVOKABLE void beginResize(int edges);

    int MoveRequests() const noexcept { return moveRequests_; }
    // The edges of the last resize started (Qt::Edges), 0 before any.
    int LastResizeEdges() const noexcept { return lastResizeEdges_; }

signals:
    void MoveRequestsChanged();

private:
    QPointer<QQuickWindow> window_;
    int moveRequests_ = 0;
    int lastResizeEdges_ = 0;
};

// The application-wide brushes, looked up by the style each time they apply (QML singleton
// "AppResources"); replacing one repaints every button that uses it.
class AppResources : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QColor PrimaryBackground MEMBER primaryBackground_ NOTIFY Changed)
    Q_PROPERTY(QColor ButtonSidebarBackground MEMBER buttonSidebarBackground_ NOTIFY Changed)
    Q_PROPERTY(
        QColor ButtonSidebarHoverBackground MEMBER buttonSidebarHoverBackground_ NOTIFY Changed)
public:
    static AppResources* Instance();
    static AppResources* create(QQmlEngine*, QJSEngine*);

signals:
    void Changed();

private:
    AppResources() = default;
    QColor primaryBackground_{0x80, 0x00, 0x00};
    QColor buttonSidebarBackground_{0x77, 0x00, 0x00};
    QColor buttonSidebarHoverBackground_{0x8B, 0x00, 0x00};
};

}  // namespace veltra::ui
