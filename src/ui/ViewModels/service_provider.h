#pragma once
// The composition root: the launcher's singletons, wired by hand. Each is created on first
// request, after everything its constructor takes, so asking for the MainViewModel creates them
// in the launcher's start-up order.

#include <memory>
#include <string>
#include <vector>

#include "ViewModels/main_view_model.h"
#include "app/settings.h"
#include "presence/discord_rpc_manager.h"

namespace veltra::ui {

class ServiceProvider {
public:
    // `cultureCode` is the user's culture as a three-letter code (the start language).
    explicit ServiceProvider(Settings settings = {}, QString cultureCode = {});
    ~ServiceProvider();
    ServiceProvider(const ServiceProvider&) = delete;
    ServiceProvider& operator=(const ServiceProvider&) = delete;

    DiscordRPCManager& GetDiscordRPCManager();
    RuntimeResource& GetRuntimeResource();
    ApplicationHelper& GetApplicationHelper();
    GameSession& GetGameSession();
    HomeViewModel& GetHomeViewModel();
    LoadViewModel& GetLoadViewModel();
    SettingsViewModel& GetSettingsViewModel();
    LogViewModel& GetLogViewModel();
    MainViewModel& GetMainViewModel();

    const Settings& GetSettings() const { return settings_; }

    // For tests and demos, before the pages exist: the home page's engine (default: the release
    // client for the settings), its options, and the saved-games folder (default: the launcher's).
    void SetEngineFactory(FilesEngineFactory factory) { engineFactory_ = std::move(factory); }
    void SetHomeOptions(HomeViewModel::Options options) { homeOptions_ = std::move(options); }
    void SetSavedGamesDir(QString dir) { savedGamesDir_ = std::move(dir); }
    // The application's handler, whose fatal path saves the home page's running download.
    void SetExceptionHandler(GlobalExceptionHandler* handler) {
        homeOptions_.exceptionHandler = handler;
    }
    // The window's stop (closing it, a stop signal): asks every page's background work to stop,
    // then returns once all of it has ended (a running download's progress stored). The pages
    // start nothing and show no result afterwards.
    void StopWork();

    // Class names in the order they were created.
    const std::vector<std::string>& CreationOrder() const { return order_; }

private:
    Settings settings_;
    QString cultureCode_;
    FilesEngineFactory engineFactory_;
    HomeViewModel::Options homeOptions_;
    QString savedGamesDir_;
    std::vector<std::string> order_;
    // Declared in creation order, so they go in reverse.
    std::unique_ptr<DiscordRPCManager> discord_;
    std::unique_ptr<RuntimeResource> resource_;
    std::unique_ptr<ApplicationHelper> helper_;
    std::unique_ptr<GameSession> session_;
    std::unique_ptr<HomeViewModel> home_;
    std::unique_ptr<LoadViewModel> load_;
    std::unique_ptr<SettingsViewModel> settingsPage_;
    std::unique_ptr<LogViewModel> log_;
    std::unique_ptr<MainViewModel> main_;
};

}  // namespace veltra::ui
