#include "ViewModels/main_view_model.h"

#include <QUrl>
#include <stdexcept>

#include "ViewModels/application_helper.h"
#include "app/logger.h"
#include "platform/platform.h"

namespace veltra::ui {

MainViewModel::MainViewModel(HomeViewModel* homeViewModel, LoadViewModel* loadViewModel,
                             SettingsViewModel* settingsViewModel, LogViewModel* logViewModel,
                             RuntimeResource* resource, LinkSet links, QObject* parent)
    : ViewModelBase(parent), links_(std::move(links)) {
    langs_ = {new Lang(QStringLiteral("eng"), QStringLiteral("English"), this),
              new Lang(QStringLiteral("rus"), QStringLiteral("Русский"), this)};

    HomeVM = homeViewModel;
    LoadVM = loadViewModel;
    SettingsVM = settingsViewModel;
    LogVM = logViewModel;
    resource_ = resource;

    Logger::Info("Start...");
    HomeVM->ValidateFiles();

    connect(this, &MainViewModel::CurrentPageChanged, this, &MainViewModel::UpdateActiveFlags);
    UpdateActiveFlags();

    selectedLang_ = static_cast<Lang*>(langs_.front());
    for (QObject* entry : langs_) {
        auto* lang = static_cast<Lang*>(entry);
        if (lang->Key() == resource_->Language()) {
            selectedLang_ = lang;
            break;
        }
    }

    openLink_ = new Command([](const QVariant& url) { OpenLink(url.toString()); }, this);
    setLanguage_ = new Command([this](const QVariant& code) { resource_->SetLanguage(code.toString()); }, this);

    connect(this, &MainViewModel::selectedLangChanged, this, &MainViewModel::ApplySelectedLanguage);
    ApplySelectedLanguage();

    SetCurrentPage(HomeVM);

    goToHome_ = new Command([this](const QVariant&) { SetCurrentPage(HomeVM); }, this);
    goToLoad_ = new Command([this](const QVariant&) { SetCurrentPage(LoadVM); }, this);
    goToSettings_ = new Command([this](const QVariant&) { SetCurrentPage(SettingsVM); }, this);
    goToLog_ = new Command([this](const QVariant&) { SetCurrentPage(LogVM); }, this);
    minimize_ = new Command([](const QVariant&) { ApplicationHelper::Minimize(); }, this);
    maximize_ = new Command([](const QVariant&) { ApplicationHelper::Maximize(); }, this);
    close_ = new Command([](const QVariant&) { ApplicationHelper::Close(); }, this);
}

MainViewModel::~MainViewModel() {
    HomeVM = nullptr;
    LoadVM = nullptr;
    SettingsVM = nullptr;
    LogVM = nullptr;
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
    auto set = [this](bool& flag, bool value, void (MainViewModel::*signal)()) {
        if (Assign(flag, value)) emit(this->*signal)();
    };
    set(homeActive_, currentPage_ != nullptr && currentPage_ == HomeVM, &MainViewModel::HomeActiveChanged);
    set(loadActive_, currentPage_ != nullptr && currentPage_ == LoadVM, &MainViewModel::LoadActiveChanged);
    set(settingsActive_, currentPage_ != nullptr && currentPage_ == SettingsVM,
        &MainViewModel::SettingsActiveChanged);
    set(logActive_, currentPage_ != nullptr && currentPage_ == LogVM, &MainViewModel::LogActiveChanged);
}

void MainViewModel::ApplySelectedLanguage() {
    if (selectedLang_ == nullptr || selectedLang_->Key().isEmpty()) return;
    setLanguage_->execute(selectedLang_->Key());
}

void MainViewModel::OpenLink(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty()) {
        throw std::invalid_argument("Not a web address: " + url.toStdString());
    }
    platform::OpenUrl(url.toStdString());
}

}  // namespace veltra::ui
