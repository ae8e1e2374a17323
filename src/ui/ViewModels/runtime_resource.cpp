#include "ViewModels/runtime_resource.h"

#include "localization/string_table.h"
#include "platform/platform.h"

namespace veltra::ui {

RuntimeResource::RuntimeResource(QString cultureCode, QObject* parent)
    : QObject(parent), language_(std::move(cultureCode)) {}

RuntimeResource::RuntimeResource(QObject* parent)
    : RuntimeResource(QString::fromStdString(platform::UserCultureCode()), parent) {}

QString RuntimeResource::GetString(const QString& key) {
    return QString::fromStdString(Resources::GetString(key.toStdString()));
}

void RuntimeResource::SetLanguage(const QString& code) {
    const QString language = QString::fromStdString(Resources::SetLanguage(code.toStdString()));
    if (language != language_) {
        language_ = language;
        emit LanguageChanged();
    }
    ++revision_;
    emit PropertiesChanged();
}

RuntimeResourceString::RuntimeResourceString(RuntimeResource* resource, QString key, QObject* parent)
    : QObject(parent), own_(resource), key_(std::move(key)) {
    connect(this, &RuntimeResourceString::KeyChanged, this, &RuntimeResourceString::UpdateText);
    connect(resource, &RuntimeResource::LanguageChanged, this, &RuntimeResourceString::UpdateText);
    UpdateText();
}

void RuntimeResourceString::SetKey(const QString& key) {
    if (key == key_) return;
    key_ = key;
    emit KeyChanged();
}

void RuntimeResourceString::UpdateText() {
    text_ = key_.isEmpty() ? QString() : (*own_)[key_];
    emit TextChanged();
}

}  // namespace veltra::ui
