#pragma once
// The observable side of the string table: the display language, an indexer the views bind
// through, and texts that follow their key and the language.

#include <QObject>
#include <QString>
#include <QStringList>

#include "localization/error_text.h"

namespace veltra::ui {

class RuntimeResource : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Language READ Language NOTIFY LanguageChanged)
    // Bumped by every SetLanguage: the "everything changed" notification that makes bindings
    // through the indexer read their text again.
    Q_PROPERTY(int Revision READ Revision NOTIFY PropertiesChanged)
public:
    // `cultureCode` is the user's regional culture as a three-letter code ("rus", "eng", ...).
    explicit RuntimeResource(QString cultureCode, QObject* parent = nullptr);
    // Starts from the operating system user's culture.
    explicit RuntimeResource(QObject* parent = nullptr);

    QString Language() const { return language_; }
    int Revision() const noexcept { return revision_; }

    // The indexer: the text of `key` in the display language, "[key]" when missing.
    Q_INVOKABLE QString get(const QString& key) const { return GetString(key); }
    QString operator[](const QString& key) const { return GetString(key); }

    static QString GetString(const QString& key);

    // Switches the display language ("eng" or "rus"); throws for a code naming no culture.
    Q_INVOKABLE void SetLanguage(const QString& code);

signals:
    void LanguageChanged();
    void PropertiesChanged();

private:
    QString language_;
    int revision_ = 0;
};

// One text bound to a table key; re-reads itself when the key or the language changes.
class RuntimeResourceString : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Key READ Key WRITE SetKey NOTIFY KeyChanged)
    Q_PROPERTY(QString Text READ Text NOTIFY TextChanged)
public:
    RuntimeResourceString(RuntimeResource* resource, QString key, QObject* parent = nullptr);

    QString Key() const { return key_; }
    // Sets the key with no arguments.
    void SetKey(const QString& key);
    // Sets the key and the arguments its text is filled with ({0}, {1}, ...).
    void SetKey(const QString& key, const QStringList& args);
    // A failure's text (key and arguments).
    void SetErrorText(const ErrorText& text);
    QStringList Args() const { return args_; }
    QString Text() const { return text_; }

    // Reads Text again and always notifies, even when the text is unchanged.
    void UpdateText();

signals:
    void KeyChanged();
    void TextChanged();

private:
    RuntimeResource* own_;
    QString key_;
    QStringList args_;
    QString text_;
};

}  // namespace veltra::ui
