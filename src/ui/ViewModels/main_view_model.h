/*
 * Declares the window view model and two small value types. Lang objects, parented to the view
 * model, fill the Langs list that the selectedLang property chooses from. LinkSet carries the
 * three addresses exposed as read-only strings. The commands are created once in the constructor
 * and never reassigned, so they are CONSTANT properties. The page, language, sidebar flags and
 * close question each notify through their own signal. The page view models, helper and resource
 * are held as plain pointers and are not owned here.
 */
#pragma once
// The main window's view model: which page is shown, which sidebar button is lit, which display
// language is used, and the window and link commands.

#include <QList>
#include <QObject>
#include <QString>

#include "ViewModels/application_helper.h"
#include "ViewModels/command.h"
#include "ViewModels/home_view_model.h"
#include "ViewModels/load_view_model.h"
#include "ViewModels/log_view_model.h"
#include "ViewModels/runtime_resource.h"
#include "ViewModels/settings_view_model.h"
#include "ViewModels/view_model_base.h"

namespace veltra::ui {

// One selectable display language.
class Lang : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Key READ Key CONSTANT)
    Q_PROPERTY(QString Title READ Title CONSTANT)
public:
    // Key is the code sent to the resource's SetLanguage and matched against its current language.
    // Title is the name shown in the selector.
    Lang(QString key, QString title, QObject* parent = nullptr)
        : QObject(parent), key_(std::move(key)), title_(std::move(title)) {}
    QString Key() const { return key_; }
    QString Title() const { return title_; }

private:
    QString key_;
    QString title_;
};

// The sidebar's three community addresses.
struct LinkSet {
    // Stored as given. OpenLink checks an address only when it is opened, and rejects anything
    // other than http or https.
    QString Chat;
    QString ForumA;
    QString ForumB;
};

class MainViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(veltra::ui::ViewModelBase* CurrentPage READ CurrentPage WRITE SetCurrentPage NOTIFY
                   CurrentPageChanged)
    Q_PROPERTY(QList<QObject*> Langs READ Langs CONSTANT)
    Q_PROPERTY(veltra::ui::Lang* selectedLang READ selectedLang WRITE setSelectedLang NOTIFY
                   selectedLangChanged)
    Q_PROPERTY(bool HomeActive READ HomeActive NOTIFY HomeActiveChanged)
    Q_PROPERTY(bool LoadActive READ LoadActive NOTIFY LoadActiveChanged)
    Q_PROPERTY(bool SettingsActive READ SettingsActive NOTIFY SettingsActiveChanged)
    Q_PROPERTY(bool LogActive READ LogActive NOTIFY LogActiveChanged)
    Q_PROPERTY(veltra::ui::RuntimeResource* Resource READ Resource CONSTANT)
    Q_PROPERTY(veltra::ui::ApplicationHelper* Helper READ Helper CONSTANT)
    Q_PROPERTY(QString ChatLink READ ChatLink CONSTANT)
    Q_PROPERTY(QString ForumALink READ ForumALink CONSTANT)
    Q_PROPERTY(QString ForumBLink READ ForumBLink CONSTANT)
    Q_PROPERTY(veltra::ui::Command* GoToHomeCommand READ GoToHomeCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* GoToLoadCommand READ GoToLoadCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* GoToSettingsCommand READ GoToSettingsCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* GoToLogCommand READ GoToLogCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* OpenLinkCommand READ OpenLinkCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* SetLanguageCommand READ SetLanguageCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* MinimizeCommand READ MinimizeCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* MaximizeCommand READ MaximizeCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* CloseCommand READ CloseCommand CONSTANT)
    // Closing during a download asks first: the question is up while this is true.
    Q_PROPERTY(bool ConfirmingClose READ ConfirmingClose NOTIFY ConfirmingCloseChanged)
    Q_PROPERTY(veltra::ui::Command* ConfirmCloseCommand READ ConfirmCloseCommand CONSTANT)
    Q_PROPERTY(veltra::ui::Command* CancelCloseCommand READ CancelCloseCommand CONSTANT)
public:
    // The pages and the helper outlive this view model; `helper` acts on the window that shows
    // it (MainView::Create hands it over).
    MainViewModel(HomeViewModel* homeViewModel, LoadViewModel* loadViewModel,
                  SettingsViewModel* settingsViewModel, LogViewModel* logViewModel,
                  RuntimeResource* resource, ApplicationHelper* helper, LinkSet links = {},
                  QObject* parent = nullptr);

    // The page view models this window switches between.
    HomeViewModel* HomeVM() const { return homeVM_; }
    LoadViewModel* LoadVM() const { return loadVM_; }
    SettingsViewModel* SettingsVM() const { return settingsVM_; }
    LogViewModel* LogVM() const { return logVM_; }
    ApplicationHelper* Helper() const { return helper_; }

    // Any ViewModelBase can be set through the property, not only the four pages. With another
    // page, all four sidebar flags go false.
    ViewModelBase* CurrentPage() const { return currentPage_; }
    void SetCurrentPage(ViewModelBase* page);
    // A copy of the list. The entries are Lang objects typed as QObject* for QML, and
    // setSelectedLang accepts only these exact pointers.
    QList<QObject*> Langs() const { return langs_; }
    Lang* selectedLang() const { return selectedLang_; }
    // Ignores null and any Lang not in Langs; an unchanged choice emits nothing.
    void setSelectedLang(Lang* lang);
    // Recomputed from CurrentPage on every page change; each is true only while its own page is
    // current.
    bool HomeActive() const { return homeActive_; }
    bool LoadActive() const { return loadActive_; }
    bool SettingsActive() const { return settingsActive_; }
    bool LogActive() const { return logActive_; }
    RuntimeResource* Resource() const { return resource_; }
    // Empty when the view model is constructed with the default LinkSet.
    QString ChatLink() const { return links_.Chat; }
    QString ForumALink() const { return links_.ForumA; }
    QString ForumBLink() const { return links_.ForumB; }

    Command* GoToHomeCommand() const { return goToHome_; }
    Command* GoToLoadCommand() const { return goToLoad_; }
    Command* GoToSettingsCommand() const { return goToSettings_; }
    Command* GoToLogCommand() const { return goToLog_; }
    // Takes the address as its argument and passes it to OpenLink, which may throw.
    Command* OpenLinkCommand() const { return openLink_; }
    // Takes a language key and passes it straight to the resource; it does not change
    // selectedLang.
    Command* SetLanguageCommand() const { return setLanguage_; }
    Command* MinimizeCommand() const { return minimize_; }
    Command* MaximizeCommand() const { return maximize_; }
    // Closes at once unless requestClose refuses, in which case ConfirmingClose turns true.
    Command* CloseCommand() const { return close_; }
    bool ConfirmingClose() const noexcept { return confirmingClose_; }
    // Hides the question, marks the close as confirmed for the rest of this object's life, and
    // closes the window.
    Command* ConfirmCloseCommand() const { return confirmClose_; }
    // Only hides the question; a later close during a download asks again.
    Command* CancelCloseCommand() const { return cancelClose_; }
    // Whether the window may close now; during a download it asks the player first (false).
    Q_INVOKABLE bool requestClose();

    // Opens a web address with the desktop's handler without waiting. Only http and https
    // addresses are opened: anything else could make the opener run a file or take an option.
    static void OpenLink(const QString& url);

signals:
    void CurrentPageChanged();
    void selectedLangChanged();
    void HomeActiveChanged();
    void LoadActiveChanged();
    void SettingsActiveChanged();
    void LogActiveChanged();
    void ConfirmingCloseChanged();

private:
    // Derives the four sidebar flags from currentPage_ by pointer comparison with the page fields.
    void UpdateActiveFlags();
    // Sends the selected language's key through SetLanguageCommand; does nothing without a
    // selection or with an empty key.
    void ApplySelectedLanguage();

    HomeViewModel* homeVM_;
    LoadViewModel* loadVM_;
    SettingsViewModel* settingsVM_;
    LogViewModel* logVM_;
    ApplicationHelper* helper_;
    // Filled once in the constructor; each Lang is deleted with this view model through Qt
    // parenting.
    QList<QObject*> langs_;
    RuntimeResource* resource_ = nullptr;
    LinkSet links_;
    // Null until the constructor shows the home page.
    ViewModelBase* currentPage_ = nullptr;
    Lang* selectedLang_ = nullptr;
    bool homeActive_ = false;
    bool loadActive_ = false;
    bool settingsActive_ = false;
    bool logActive_ = false;
    Command* goToHome_ = nullptr;
    Command* goToLoad_ = nullptr;
    Command* goToSettings_ = nullptr;
    Command* goToLog_ = nullptr;
    Command* openLink_ = nullptr;
    Command* setLanguage_ = nullptr;
    Command* minimize_ = nullptr;
    Command* maximize_ = nullptr;
    Command* close_ = nullptr;
    Command* confirmClose_ = nullptr;
    Command* cancelClose_ = nullptr;
    // The question is visible while this is true; it is cleared by either the confirm or the
    // cancel command.
    bool confirmingClose_ = false;
    // Once true it is never reset, so requestClose lets every later close through.
    bool closeConfirmed_ = false;
};

}  // namespace veltra::ui
