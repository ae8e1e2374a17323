/*
 * Wires the main window's state together. The constructor builds the language list, has the home
 * page validate files, hooks page changes to the sidebar flags, picks and applies the language
 * matching the resource's current one, shows the home page, and then creates the commands. Page
 * switches go through SetCurrentPage, whose change signal drives UpdateActiveFlags. Language
 * choices go through setSelectedLang, whose signal drives ApplySelectedLanguage. A close goes
 * through requestClose, which keeps the window open during a download until the player confirms or
 * cancels.
 */
#include "ViewModels/main_view_model.h"

#include <QUrl>
#include <stdexcept>

#include "app/logger.h"
#include "platform/platform.h"

namespace veltra::ui {

MainViewModel::MainViewModel(HomeViewModel* homeViewModel, LoadViewModel* loadViewModel,
                             SettingsViewModel* settingsViewModel, LogViewModel* logViewModel,
                             RuntimeResource* resource, ApplicationHelper* helper, LinkSet links,
                             QObject* parent)
    : ViewModelBase(parent),
      homeVM_(homeViewModel),
      loadVM_(loadViewModel),
      settingsVM_(settingsViewModel),
      logVM_(logViewModel),
      helper_(helper),
      resource_(resource),
      links_(std::move(links)) {
    langs_ = {new Lang(QStringLiteral("eng"), QStringLiteral("English"), this),
              new Lang(QStringLiteral("rus"), QStringLiteral("Русский"), this)};

    Logger::Info("Start...");
    homeVM_->ValidateFiles();

    // This is connected before any page is set, so the SetCurrentPage call below already lights
    // the home button. The direct call that follows leaves all four flags false, because no page
    // is current yet.
    connect(this, &MainViewModel::CurrentPageChanged, this, &MainViewModel::UpdateActiveFlags);
    UpdateActiveFlags();

    // Falls back to the first entry, eng, when the resource's language matches no key. The loop
    // sets the field directly and emits nothing.
    selectedLang_ = static_cast<Lang*>(langs_.front());
    for (QObject* entry : langs_) {
        auto* lang = static_cast<Lang*>(entry);
        if (lang->Key() == resource_->Language()) {
            selectedLang_ = lang;
            break;
        }
    }

    // OpenLink throws on a non-web address, and this lambda does not catch the exception.
    openLink_ = new Command([](const QVariant& url) { OpenLink(url.toString()); }, this);
    setLanguage_ = new Command(
        [this](const QVariant& code) { resource_->SetLanguage(code.toString()); }, this);

    // The call after the connect is needed: the loop above chose selectedLang_ without emitting,
    // so the initial language is applied here.
    connect(this, &MainViewModel::selectedLangChanged, this, &MainViewModel::ApplySelectedLanguage);
    ApplySelectedLanguage();

    SetCurrentPage(homeVM_);

    goToHome_ = new Command([this](const QVariant&) { SetCurrentPage(homeVM_); }, this);
    goToLoad_ = new Command([this](const QVariant&) { SetCurrentPage(loadVM_); }, this);
    goToSettings_ = new Command([this](const QVariant&) { SetCurrentPage(settingsVM_); }, this);
    goToLog_ = new Command([this](const QVariant&) { SetCurrentPage(logVM_); }, this);
    // The home page can ask for the log; it switches the page the same way the sidebar button
    // does.
    connect(homeVM_, &HomeViewModel::LogRequested, this, [this] { SetCurrentPage(logVM_); });
    minimize_ = new Command([this](const QVariant&) { helper_->Minimize(); }, this);
    maximize_ = new Command([this](const QVariant&) { helper_->Maximize(); }, this);
    close_ = new Command(
        [this](const QVariant&) {
            // When requestClose refuses, it has raised the confirmation question instead, and the
            // window stays open.
            if (requestClose()) helper_->Close();
        },
        this);
    confirmClose_ = new Command(
        [this](const QVariant&) {
            // Set before Close so that any later requestClose returns true at once and does not
            // ask a second time.
            closeConfirmed_ = true;
            if (Assign(confirmingClose_, false)) emit ConfirmingCloseChanged();
            helper_->Close();
        },
        this);
    cancelClose_ = new Command(
        [this](const QVariant&) {
            // Cancelling only hides the question. closeConfirmed_ stays false, so the next close
            // during a download asks again.
            if (Assign(confirmingClose_, false)) emit ConfirmingCloseChanged();
        },
        this);
}

bool MainViewModel::requestClose() {
    // The download stops in order when the page goes and resumes next time: nothing is lost,
    // but the player may not want to stop now.
    if (closeConfirmed_ || !homeVM_->IsDownloading()) return true;
    // Assign guards the signal, so repeated close attempts while the question is up emit only
    // once.
    if (Assign(confirmingClose_, true)) emit ConfirmingCloseChanged();
    return false;
}

void MainViewModel::SetCurrentPage(ViewModelBase* page) {
    if (Assign(currentPage_, page)) emit CurrentPageChanged();
}

void MainViewModel::setSelectedLang(Lang* lang) {
    // The selector only ever offers the entries of Langs.
    if (lang == nullptr || !langs_.contains(lang)) return;
    if (Assign(selectedLang_, lang)) emit selectedLangChanged();
}

void MainViewModel::UpdateActiveFlags() {
    // Changes one flag and emits its own signal only when the value flips. For example, switching
    // from home to log emits HomeActiveChanged and LogActiveChanged, and the other two stay
    // silent.
    auto set = [this](bool& flag, bool value, void (MainViewModel::*signal)()) {
        if (Assign(flag, value)) emit(this->*signal)();
    };
    set(homeActive_, currentPage_ != nullptr && currentPage_ == homeVM_,
        &MainViewModel::HomeActiveChanged);
    set(loadActive_, currentPage_ != nullptr && currentPage_ == loadVM_,
        &MainViewModel::LoadActiveChanged);
    set(settingsActive_, currentPage_ != nullptr && currentPage_ == settingsVM_,
        &MainViewModel::SettingsActiveChanged);
    set(logActive_, currentPage_ != nullptr && currentPage_ == logVM_,
        &MainViewModel::LogActiveChanged);
}

void MainViewModel::ApplySelectedLanguage() {
    // An empty key is never sent to the resource.
    if (selectedLang_ == nullptr || selectedLang_->Key().isEmpty()) return;
    setLanguage_->execute(selectedLang_->Key());
}

void MainViewModel::OpenLink(const QString& url) {
    // StrictMode makes malformed input invalid instead of repairing it. The scheme is lowercased,
    // so an address starting with HTTPS passes as https.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty()) {
        // Nothing is opened; the caller receives the exception with the rejected address in its
        // message.
        throw std::invalid_argument("Not a web address: " + url.toStdString());
    }
    platform::OpenUrl(url.toStdString());
}

}  // namespace veltra::ui
