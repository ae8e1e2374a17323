#pragma once
// The view locator and the content host that shows the current page.

#include <QtQml/qqmlregistration.h>

#include <QParallelAnimationGroup>
#include <QPointer>
#include <QQuickItem>
#include <QUrl>

class QQmlEngine;

namespace veltra::ui {

class DataTemplateLocator {
public:
    // True for any view model (of any derived class).
    static bool Match(const QObject* data);
    // The view for the exact class of `data`, empty when the class has none.
    static QUrl ViewFor(const QObject* data);
    // A new view whose data context is `data`; "data was null" for no data and "Not Found: "
    // with the class's full name for a class without a view.
    static QQuickItem* Build(QObject* data, QQmlEngine& engine, QQuickItem* parent);
};

// Shows `content` through the locator: a new view on every change of page (the page's view
// model keeps its state), cross-faded over `fadeDuration` milliseconds.
class PageHost : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(QQuickItem* currentView READ currentView NOTIFY currentViewChanged)
    Q_PROPERTY(int fadeDuration READ fadeDuration WRITE setFadeDuration NOTIFY fadeDurationChanged)
public:
    explicit PageHost(QQuickItem* parent = nullptr);

    QObject* content() const { return content_; }
    void setContent(QObject* content);
    QQuickItem* currentView() const { return current_; }
    int fadeDuration() const noexcept { return fadeDuration_; }
    void setFadeDuration(int ms);
    // How many views this host has built.
    int BuildCount() const noexcept { return builds_; }

signals:
    void contentChanged();
    void currentViewChanged();
    void fadeDurationChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void componentComplete() override;

private:
    void Show();
    void DropPrevious();

    QPointer<QObject> content_;
    bool hasContent_ = false;
    QPointer<QQuickItem> current_;
    QPointer<QQuickItem> previous_;
    QParallelAnimationGroup* fade_ = nullptr;
    int fadeDuration_ = 125;
    int builds_ = 0;
};

}  // namespace veltra::ui
