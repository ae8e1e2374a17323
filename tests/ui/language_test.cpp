// The display language: chosen from the user's culture, switched at run time, and the
// missing-key text.
#include <gtest/gtest.h>

#include "localization/string_table.h"
#include "ui_fixture.h"

namespace veltra::ui::test {
namespace {

using LanguageTest = WindowFixture;

// Reads the "text" property of the three sidebar items in the fixed order home, load, log, so the
// result compares directly against a QStringList literal; the fixture argument is not used.
QStringList SidebarCaptions(const WindowFixture& f, QQuickWindow& window) {
    (void)f;
    QStringList captions;
    for (const char* name : {"homeButton", "loadButton", "logButton"})
        captions << window.findChild<QQuickItem*>(QString::fromLatin1(name))
                        ->property("text")
                        .toString();
    return captions;
}

// A "rus" culture at start has to agree in four places: the view model's selected language, the
// drop-down's display text, the sidebar captions and the resource's language key.
TEST_F(LanguageTest, ARussianUserStartsInRussian) {
    Start(QStringLiteral("rus"));
    EXPECT_EQ(main->selectedLang()->Title(), "Русский");
    EXPECT_EQ(Find("languageBox")->property("displayText").toString(), "Русский");
    EXPECT_EQ(SidebarCaptions(*this, *window), (QStringList{"Главная", "Загрузить", "Лог"}));
    EXPECT_EQ(main->Resource()->Language(), "rus");
}

TEST_F(LanguageTest, AnyOtherCultureStartsInEnglish) {
    // "deu" stands for any culture other than Russian and must fall back to English, exactly like
    // "eng"; TearDown ends each pass so the next Start begins from a fresh window.
    for (const char* culture : {"deu", "eng"}) {
        Start(QString::fromLatin1(culture));
        EXPECT_EQ(main->selectedLang()->Key(), "eng") << culture;
        EXPECT_EQ(Find("languageBox")->property("displayText").toString(), "English");
        EXPECT_EQ(SidebarCaptions(*this, *window), (QStringList{"Home", "Load", "Log"}));
        TearDown();
    }
}

TEST_F(LanguageTest, ChoosingALanguageChangesTheSidebarAndEveryTextAtOnceAndBack) {
    Start(QStringLiteral("eng"));
    // Both strings are taken once, before any switch, so the later checks show that these same
    // objects update in place when the language changes.
    RuntimeResourceString* mainButton = main->HomeVM()->ButtonMainStr();
    RuntimeResourceString* loadSave = main->LoadVM()->LoadSaveStr();
    EXPECT_EQ(TextOf("mainButton"), "Start download");
    // The home page shows its status in place of the button for now; make the button visible.
    main->HomeVM()->ValidationStr()->SetKey({});
    // Lets the cleared status reach the view before the loop reads the button's text.
    Settle(10);

    struct Step {
        int index;
        QStringList sidebar;
        QString mainButton, loadSave;
    };
    // Index 1 selects Russian and 0 English, matching positions in Langs(); switching to Russian
    // and then back shows the change works in both directions.
    for (const Step& s :
         {Step{1, {"Главная", "Загрузить", "Лог"}, "Начать скачивание", "Запустить"},
          Step{0, {"Home", "Load", "Log"}, "Start download", "Start"}}) {
        // The user's path: pick the entry in the drop-down.
        QMetaObject::invokeMethod(Find("languageBox"), "activated", Q_ARG(int, s.index));
        // Runs the activated handler and the notifications it posts before anything is checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(main->selectedLang(), main->Langs()[s.index]);
        EXPECT_EQ(SidebarCaptions(*this, *window), s.sidebar);
        EXPECT_EQ(mainButton->Text(), s.mainButton);
        EXPECT_EQ(loadSave->Text(), s.loadSave);
        EXPECT_EQ(TextOf("mainButton"), s.mainButton);
    }
}

TEST_F(LanguageTest, SettingTheSameLanguageAgainKeepsTextsButIndexerBindingsReRead) {
    Start(QStringLiteral("eng"));
    RuntimeResource* resource = main->Resource();
    RuntimeResourceString text(resource, QStringLiteral("Play"));
    QSignalSpy language(resource, &RuntimeResource::LanguageChanged);
    QSignalSpy all(resource, &RuntimeResource::PropertiesChanged);
    QSignalSpy textChanged(&text, &RuntimeResourceString::TextChanged);
    // Setting the language that is already current emits neither LanguageChanged nor TextChanged,
    // but still one PropertiesChanged, so bindings that go through the indexer re-read.
    resource->SetLanguage(QStringLiteral("eng"));
    EXPECT_EQ(language.count(), 0);
    EXPECT_EQ(textChanged.count(), 0);
    EXPECT_EQ(all.count(), 1);
    // A real change emits LanguageChanged once, and the string built for "Play" re-reads its text
    // once.
    resource->SetLanguage(QStringLiteral("rus"));
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(textChanged.count(), 1);
    EXPECT_EQ(text.Text(), "Играть");
    // A language key that is not known throws std::invalid_argument.
    EXPECT_THROW(resource->SetLanguage(QStringLiteral("xyz")), std::invalid_argument);
}

TEST_F(LanguageTest, AKeyChangeReReadsTheTextAndAnEmptyKeyLooksNothingUp) {
    Start(QStringLiteral("eng"));
    auto& log = services->GetLogViewModel();
    RuntimeResourceString text(main->Resource(), QStringLiteral("ValidatingFiles"));
    EXPECT_EQ(text.Text(), "Validating files...");
    QSignalSpy changed(&text, &RuntimeResourceString::TextChanged);
    const int rows = static_cast<int>(LogRows(log).size());
    text.SetKey({});
    EXPECT_EQ(text.Text(), "");
    EXPECT_EQ(changed.count(), 1);
    RuntimeResourceString empty(main->Resource(), {});
    EXPECT_EQ(empty.Text(), "");
    EXPECT_EQ(LogRows(log).size(), rows);
    text.SetKey(QStringLiteral("Play"));
    EXPECT_EQ(text.Text(), "Play");
    // UpdateText notifies even when the text stays the same.
    text.UpdateText();
    // Three notifications in all: clearing the key, setting "Play", and the UpdateText call that
    // left the text unchanged.
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(LanguageTest, AMissingKeyShowsTheKeyInBracketsAndLogsOneErrorPerLookup) {
    Start(QStringLiteral("eng"));
    auto& log = services->GetLogViewModel();
    // The static GetString and the resource's indexer both return the key in brackets, and each
    // logs its own error, so the identical line appears twice; the message names the culture as
    // "en" although the language key is "eng".
    EXPECT_EQ(RuntimeResource::GetString(QStringLiteral("NoSuchKey")), "[NoSuchKey]");
    EXPECT_EQ((*main->Resource())[QStringLiteral("NoSuchKey")], "[NoSuchKey]");
    const QStringList rows = LogRows(log);
    EXPECT_EQ(rows.count("! Can't find resource string with key [NoSuchKey] for culture [en]."), 2)
        << rows.join('\n').toStdString();
    RuntimeResourceString missing(main->Resource(), QStringLiteral("NoSuchKey"));
    // A string object built with a missing key shows the same bracketed text.
    EXPECT_EQ(missing.Text(), "[NoSuchKey]");
}

}  // namespace
}  // namespace veltra::ui::test
