/*
 * Keeps the display language and the strings bound to it in step: RuntimeResource switches the
 * shared table's language and notifies, and each RuntimeResourceString re-reads its key through
 * it. A string refreshes on its own key change or on the resource's LanguageChanged, filling {0},
 * {1} placeholders from its arguments.
 */
#include "ViewModels/runtime_resource.h"

#include <span>
#include <string>
#include <vector>

#include "app/format.h"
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
    // The language the table reports after switching is compared, not `code` itself.
    const QString language = QString::fromStdString(Resources::SetLanguage(code.toStdString()));
    if (language != language_) {
        language_ = language;
        emit LanguageChanged();
    }
    // Bumped even when the language stayed the same, so indexer bindings still re-read.
    ++revision_;
    emit PropertiesChanged();
}

RuntimeResourceString::RuntimeResourceString(RuntimeResource* resource, QString key,
                                             QObject* parent)
    : QObject(parent), own_(resource), key_(std::move(key)) {
    // A key change refreshes the text through this connection rather than by a direct call.
    connect(this, &RuntimeResourceString::KeyChanged, this, &RuntimeResourceString::UpdateText);
    connect(resource, &RuntimeResource::LanguageChanged, this, &RuntimeResourceString::UpdateText);
    UpdateText();
}

void RuntimeResourceString::SetKey(const QString& key) {
    SetKey(key, {});
}

void RuntimeResourceString::SetKey(const QString& key, const QStringList& args) {
    // Same key and arguments: no notification and no re-read.
    if (key == key_ && args == args_) return;
    const bool keyChanged = key != key_;
    key_ = key;
    args_ = args;
    // Only arguments changed: KeyChanged would be wrong, so the text is refreshed directly; either
    // way UpdateText runs once.
    if (keyChanged)
        emit KeyChanged();
    else
        UpdateText();
}

void RuntimeResourceString::SetErrorText(const ErrorText& text) {
    QStringList args;
    for (const std::string& arg : text.args) args << QString::fromStdString(arg);
    SetKey(QString::fromStdString(text.key), args);
}

void RuntimeResourceString::UpdateText() {
    if (key_.isEmpty()) {
        text_.clear();
    } else {
        const QString format = (*own_)[key_];
        std::vector<std::string> args;
        for (const QString& arg : args_) args.push_back(arg.toStdString());
        const auto filled =
            FormatComposite(format.toStdString(), std::span<const std::string>(args));
        // When filling fails, the raw format with its placeholders is shown.
        text_ = filled ? QString::fromStdString(*filled) : format;
    }
    emit TextChanged();
}

}  // namespace veltra::ui
