/*
 * Builds the launcher's services and view models lazily, each once, fetching its dependencies
 * through the other getters first so construction order follows from the call graph. Each creation
 * appends the class name to order_, and the setters only matter if called before the object they
 * configure is created. StopWork fans a stop out over the pages that exist.
 */
#include "ViewModels/service_provider.h"

#include "ViewModels/github_files_engine.h"
#include "platform/platform.h"

namespace veltra::ui {

// An empty code falls back to the operating system user's culture.
ServiceProvider::ServiceProvider(Settings settings, QString cultureCode)
    : settings_(std::move(settings)),
      cultureCode_(cultureCode.isEmpty() ? QString::fromStdString(platform::UserCultureCode())
                                         : std::move(cultureCode)) {
    // Copied here, so a later SetHomeOptions replaces these settings values too.
    homeOptions_.downloadLimit = settings_.downloadLimit;
    homeOptions_.autoDownload = settings_.autoDownload;
}

ServiceProvider::~ServiceProvider() {
    // The pages outlive the window's view model that points at them.
    main_.reset();
}

// The home page is asked first without waiting, then the saves page is stopped and waited on, and
// only then is the home page waited on; pages never created are skipped.
void ServiceProvider::StopWork() {
    // Every stop is asked for before any is waited on: they wind down together.
    if (home_) home_->RequestStopWork();
    if (load_) load_->StopWork();
    if (home_) home_->StopWork();
}

DiscordRPCManager& ServiceProvider::GetDiscordRPCManager() {
    if (!discord_) {
        discord_ = std::make_unique<DiscordRPCManager>(settings_.discordApplicationId);
        // Recorded only on first creation, so CreationOrder has no duplicates.
        order_.emplace_back("DiscordRPCManager");
    }
    return *discord_;
}

RuntimeResource& ServiceProvider::GetRuntimeResource() {
    if (!resource_) {
        resource_ = std::make_unique<RuntimeResource>(cultureCode_);
        order_.emplace_back("RuntimeResource");
    }
    return *resource_;
}

ApplicationHelper& ServiceProvider::GetApplicationHelper() {
    if (!helper_) {
        helper_ = std::make_unique<ApplicationHelper>();
        order_.emplace_back("ApplicationHelper");
    }
    return *helper_;
}

GameSession& ServiceProvider::GetGameSession() {
    if (!session_) {
        // The helper exists before the session, which keeps a pointer to it.
        auto& helper = GetApplicationHelper();
        // "Play" and the saves page start the engine through the configured runner (e.g. wine).
        session_ =
            std::make_unique<GameSession>(LaunchTarget::Current(settings_.engineRunner), &helper);
        order_.emplace_back("GameSession");
    }
    return *session_;
}

HomeViewModel& ServiceProvider::GetHomeViewModel() {
    if (!home_) {
        auto& discord = GetDiscordRPCManager();
        auto& resource = GetRuntimeResource();
        auto& session = GetGameSession();
        // A factory set with SetEngineFactory is used only if set before the home page is first
        // requested.
        FilesEngineFactory factory =
            engineFactory_ ? engineFactory_ : GithubFilesEngine::Factory(settings_);
        home_ = std::make_unique<HomeViewModel>(&discord, &resource, &session, std::move(factory),
                                                homeOptions_);
        order_.emplace_back("HomeViewModel");
    }
    return *home_;
}

LoadViewModel& ServiceProvider::GetLoadViewModel() {
    if (!load_) {
        auto& resource = GetRuntimeResource();
        auto& session = GetGameSession();
        // Takes savedGamesDir_ as it is at this moment; a later SetSavedGamesDir has no effect.
        load_ = std::make_unique<LoadViewModel>(&resource, &session, savedGamesDir_);
        order_.emplace_back("LoadViewModel");
    }
    return *load_;
}

SettingsViewModel& ServiceProvider::GetSettingsViewModel() {
    if (!settingsPage_) {
        settingsPage_ = std::make_unique<SettingsViewModel>();
        order_.emplace_back("SettingsViewModel");
    }
    return *settingsPage_;
}

LogViewModel& ServiceProvider::GetLogViewModel() {
    if (!log_) {
        auto& resource = GetRuntimeResource();
        log_ = std::make_unique<LogViewModel>(&resource);
        order_.emplace_back("LogViewModel");
    }
    return *log_;
}

MainViewModel& ServiceProvider::GetMainViewModel() {
    if (!main_) {
        // Arguments in the constructor's order: that order is the creation order.
        auto& home = GetHomeViewModel();
        auto& load = GetLoadViewModel();
        auto& settingsPage = GetSettingsViewModel();
        auto& log = GetLogViewModel();
        // Already created by the home page, so these two only return the existing objects.
        auto& resource = GetRuntimeResource();
        auto& helper = GetApplicationHelper();
        LinkSet links{QString::fromStdString(settings_.links.chat),
                      QString::fromStdString(settings_.links.forumA),
                      QString::fromStdString(settings_.links.forumB)};
        main_ = std::make_unique<MainViewModel>(&home, &load, &settingsPage, &log, &resource,
                                                &helper, std::move(links));
        order_.emplace_back("MainViewModel");
    }
    return *main_;
}

}  // namespace veltra::ui
