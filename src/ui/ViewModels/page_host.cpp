/*
 * Turns a page view model into its QML view and swaps views with a cross-fade. DataTemplateLocator
 * looks up a view by the object's exact meta-object, so a subclass of a page view model finds none
 * and gets a Not Found text block, and null content gets a text block too. PageHost stores the
 * content object. Once the content is set and the component is complete, Show builds the new view,
 * keeps the old one as previous_ and fades between them. DropPrevious deletes the outgoing view
 * when the fade ends or when another switch interrupts it.
 */
#include "ViewModels/page_host.h"

#include <QPropertyAnimation>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <unordered_map>

#include "ViewModels/home_view_model.h"
#include "ViewModels/load_view_model.h"
#include "ViewModels/log_view_model.h"
#include "ViewModels/settings_view_model.h"
#include "app/logger.h"

namespace veltra::ui {
namespace {

// Exact class to view; built once. The main window is not a page: start-up creates it.
const std::unordered_map<const QMetaObject*, QString>& ViewTable() {
    // Keyed by the exact QMetaObject, not by inheritance. As a function-local static, the table is
    // built on first use.
    static const std::unordered_map<const QMetaObject*, QString> table{
        {&HomeViewModel::staticMetaObject, QStringLiteral("qrc:/Veltra/Ui/Views/HomeView.qml")},
        {&LoadViewModel::staticMetaObject, QStringLiteral("qrc:/Veltra/Ui/Views/LoadView.qml")},
        {&SettingsViewModel::staticMetaObject,
         QStringLiteral("qrc:/Veltra/Ui/Views/SettingsView.qml")},
        {&LogViewModel::staticMetaObject, QStringLiteral("qrc:/Veltra/Ui/Views/LogView.qml")},
    };
    return table;
}

QQuickItem* Create(QQmlEngine& engine, const QUrl& url, const QVariantMap& properties,
                   QQuickItem* parent) {
    QQmlComponent component(&engine, url);
    // Initial properties are set before the view's bindings first run, so dataContext is already
    // present when the view is created. The context is the host's own QML context.
    QObject* object = component.createWithInitialProperties(properties, qmlContext(parent));
    auto* item = qobject_cast<QQuickItem*>(object);
    // Both a failed load (null) and a root that is not a visual item end here: the object is
    // deleted and the component's error text is logged.
    if (item == nullptr) {
        delete object;
        Logger::Error("The view {0} could not be built: {1}", url.toString().toStdString(),
                      component.errorString().toStdString());
        return nullptr;
    }
    // C++ ownership keeps QML's garbage collector from deleting the view; its lifetime is governed
    // by the host or by DropPrevious.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    // Both parents are needed: the visual parent makes the view render inside the host, and the
    // QObject parent deletes the view with the host.
    item->setParentItem(parent);
    item->setParent(parent);
    return item;
}

const QUrl kTextBlock(QStringLiteral("qrc:/Veltra/Ui/Views/TextBlock.qml"));

}  // namespace

bool DataTemplateLocator::Match(const QObject* data) {
    // Accepts any ViewModelBase, even one with no view in the table. Build then shows a Not Found
    // block for it.
    return qobject_cast<const ViewModelBase*>(data) != nullptr;
}

QUrl DataTemplateLocator::ViewFor(const QObject* data) {
    if (data == nullptr) return {};
    const auto& table = ViewTable();
    const auto it = table.find(data->metaObject());
    // An unknown class yields an empty URL, which Build turns into the Not Found text block.
    return it == table.end() ? QUrl() : QUrl(it->second);
}

QQuickItem* DataTemplateLocator::Build(QObject* data, QQmlEngine& engine, QQuickItem* parent) {
    if (data == nullptr)
        return Create(engine, kTextBlock,
                      {{QStringLiteral("text"), QStringLiteral("data was null")}}, parent);
    const QUrl view = ViewFor(data);
    if (view.isEmpty()) {
        const QString name = QString::fromLatin1(data->metaObject()->className());
        return Create(engine, kTextBlock,
                      {{QStringLiteral("text"), QStringLiteral("Not Found: ") + name}}, parent);
    }
    return Create(engine, view,
                  {{QStringLiteral("dataContext"), QVariant::fromValue<QObject*>(data)}}, parent);
}

PageHost::PageHost(QQuickItem* parent) : QQuickItem(parent) {
    setClip(true);
}

void PageHost::setContent(QObject* content) {
    // hasContent_ lets a first null content still build its text block, while setting the same
    // object again is ignored.
    if (hasContent_ && content == content_) return;
    hasContent_ = true;
    content_ = content;
    emit contentChanged();
    // Before componentComplete the first build is deferred, because componentComplete calls Show
    // for content set earlier.
    if (isComponentComplete()) Show();
}

void PageHost::setFadeDuration(int ms) {
    if (ms == fadeDuration_) return;
    fadeDuration_ = ms;
    emit fadeDurationChanged();
}

void PageHost::componentComplete() {
    QQuickItem::componentComplete();
    if (hasContent_) Show();
}

// Stops any running fade and deletes the outgoing view later. It also resets the current view to
// full opacity, since a stopped fade can leave it partly transparent.
void PageHost::DropPrevious() {
    if (fade_ != nullptr) {
        fade_->stop();
        fade_->deleteLater();
        fade_ = nullptr;
    }
    if (previous_) previous_->deleteLater();
    previous_ = nullptr;
    if (current_) current_->setOpacity(1.0);
}

void PageHost::Show() {
    QQmlEngine* engine = qmlEngine(this);
    // Outside a QML engine nothing can be built, and the content waits for a later setContent.
    if (engine == nullptr) return;
    // A switch during a fade: the page that was fading out goes at once.
    DropPrevious();
    QQuickItem* view = DataTemplateLocator::Build(content_, *engine, this);
    // A failed build leaves the current view in place; the previous view has already been dropped.
    if (view == nullptr) return;
    ++builds_;
    view->setSize(size());
    previous_ = current_;
    current_ = view;
    emit currentViewChanged();
    // The very first view appears at once, with no fade.
    if (!previous_) return;

    view->setOpacity(0.0);
    fade_ = new QParallelAnimationGroup(this);
    auto* in = new QPropertyAnimation(view, "opacity", fade_);
    in->setStartValue(0.0);
    in->setEndValue(1.0);
    in->setDuration(fadeDuration_);
    auto* out = new QPropertyAnimation(previous_.data(), "opacity", fade_);
    // DropPrevious has just reset this view to full opacity, so the fade-out starts from 1.0.
    out->setStartValue(previous_->opacity());
    out->setEndValue(0.0);
    out->setDuration(fadeDuration_);
    // When the fade finishes, DropPrevious deletes the old view and the group, so previous_ is
    // non-null only while a fade runs.
    connect(fade_, &QAbstractAnimation::finished, this, [this] { DropPrevious(); });
    fade_->start();
}

void PageHost::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Both views follow the host's size, including the outgoing one while it fades.
    if (current_) current_->setSize(newGeometry.size());
    if (previous_) previous_->setSize(newGeometry.size());
}

}  // namespace veltra::ui
