/*
 * Builds the main window from its QML view and carries out the window commands on it.
 * MainView::Create must run first, because it hands the built window to the view model's helper.
 * Until then, or once that window is destroyed and the QPointer clears, every command finds no
 * window and returns. AppResources is one process-wide object that is shared with QML as its
 * singleton.
 */
#include "ViewModels/application_helper.h"

#include <QJSEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <stdexcept>

#include "ViewModels/main_view_model.h"

namespace veltra::ui {

std::unique_ptr<QQuickWindow> MainView::Create(QQmlEngine& engine, MainViewModel* viewModel) {
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Veltra/Ui/Views/MainView.qml")));
    QObject* created = component.createWithInitialProperties(
        {{QStringLiteral("dataContext"), QVariant::fromValue<QObject*>(viewModel)}});
    // Anything but a window, including null when the QML failed, is deleted and reported with the
    // component's errors.
    auto* window = qobject_cast<QQuickWindow*>(created);
    if (window == nullptr) {
        delete created;
        throw std::runtime_error("The main window could not be built: " +
                                 component.errorString().toStdString());
    }
    // Keeps the QML engine from destroying the window that the returned unique_ptr owns.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    if (viewModel != nullptr && viewModel->Helper() != nullptr)
        viewModel->Helper()->SetWindow(window);
    return std::unique_ptr<QQuickWindow>(window);
}

void ApplicationHelper::Minimize() {
    if (QQuickWindow* w = Window()) w->showMinimized();
}

void ApplicationHelper::Maximize() {
    QQuickWindow* w = Window();
    if (w == nullptr) return;
    // Only the plain normal state maximizes; maximized, minimized or combined states return to
    // normal.
    if (w->windowStates() == Qt::WindowNoState)
        w->showMaximized();
    else
        w->showNormal();
}

void ApplicationHelper::Close() {
    if (QQuickWindow* w = Window()) w->close();
}

void ApplicationHelper::beginMove() {
    ++moveRequests_;
    emit MoveRequestsChanged();
    if (QQuickWindow* w = Window()) w->startSystemMove();
}

void ApplicationHelper::beginResize(int edges) {
    lastResizeEdges_ = edges;
    if (QQuickWindow* w = Window()) w->startSystemResize(static_cast<Qt::Edges>(edges));
}

AppResources* AppResources::Instance() {
    static AppResources* resources = new AppResources;  // lives for the process
    return resources;
}

AppResources* AppResources::create(QQmlEngine*, QJSEngine*) {
    QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
    return Instance();
}

}  // namespace veltra::ui
