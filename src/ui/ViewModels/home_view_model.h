#pragma once
// The home page. For now it shows its status and main-button texts; validation, downloads and
// the game start arrive with the download engine (this view model will own it).

#include "ViewModels/runtime_resource.h"
#include "ViewModels/view_model_base.h"
#include "presence/discord_rpc_manager.h"

namespace veltra::ui {

class HomeViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ValidationStr READ ValidationStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ButtonMainStr READ ButtonMainStr CONSTANT)
public:
    HomeViewModel(DiscordRPCManager* discordRPCManager, RuntimeResource* resource, QObject* parent = nullptr);

    RuntimeResourceString* ValidationStr() const { return validationStr_; }
    RuntimeResourceString* ButtonMainStr() const { return buttonMainStr_; }

    // Starts the validation pass and returns at once.
    void ValidateFiles();

private:
    DiscordRPCManager* discord_;
    RuntimeResource* resource_;
    RuntimeResourceString* validationStr_;
    RuntimeResourceString* buttonMainStr_;
};

}  // namespace veltra::ui
