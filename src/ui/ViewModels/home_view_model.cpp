#include "ViewModels/home_view_model.h"

namespace veltra::ui {

HomeViewModel::HomeViewModel(DiscordRPCManager* discordRPCManager, RuntimeResource* resource, QObject* parent)
    : ViewModelBase(parent),
      discord_(discordRPCManager),
      resource_(resource),
      validationStr_(new RuntimeResourceString(resource, QStringLiteral("ValidatingAccess"), this)),
      buttonMainStr_(new RuntimeResourceString(resource, QStringLiteral("StartDownload"), this)) {}

void HomeViewModel::ValidateFiles() {
    // The validation pass comes with the download engine; until then the page stays in its
    // first state.
}

}  // namespace veltra::ui
