/*
 * Backs the saves page. The constructor reads the save list once and wraps each entry in a
 * SaveFile that this view model owns. Choosing a save that cannot be started shows an error
 * straight away. The load command launches the session with the selected save's file name, and a
 * launch failure becomes localized page text instead of leaving the method.
 */
#include "ViewModels/load_view_model.h"

#include "app/logger.h"
#include "app/static_globals.h"
#include "localization/error_text.h"
#include "saves/saves.h"

namespace veltra::ui {

// An empty folder argument falls back to the launcher's saved-games location. The error string
// starts with an empty key, so nothing shows until a failure sets it.
LoadViewModel::LoadViewModel(RuntimeResource* resource, GameSession* session, QString savedGamesDir,
                             QObject* parent)
    : ViewModelBase(parent),
      session_(session),
      savedGamesDir_(savedGamesDir.isEmpty()
                         ? QString::fromStdString(StaticGlobals::Locations::SavedGamesDir())
                         : std::move(savedGamesDir)),
      loadSaveCommand_(new Command([this](const QVariant&) { LoadSave(); }, this)),
      loadSaveStr_(new RuntimeResourceString(resource, QStringLiteral("LoadSave"), this)),
      errorStr_(new RuntimeResourceString(resource, QString(), this)),
      notReadyStr_(new RuntimeResourceString(resource, QStringLiteral("SavesNotReady"), this)),
      chooseSaveStr_(new RuntimeResourceString(resource, QStringLiteral("SavesChoose"), this)) {
    LoadSavesList();
}

void LoadViewModel::LoadSavesList() {
    // Entries are appended in the order ListSaves returns them, and saves_ is not cleared first.
    for (const saves::SaveFile& save : saves::ListSaves(savedGamesDir_.toStdString())) {
        saves_.append(new SaveFile(QString::fromStdString(save.FileName),
                                   QString::fromStdString(save.Text),
                                   QString::fromStdString(save.WriteTime), this));
    }
    emit SavesChanged();
}

void LoadViewModel::SetSelectedSave(SaveFile* save) {
    // When Assign reports no change, reselecting the same save resets nothing and emits nothing.
    if (!Assign(selected_, save)) return;
    // A save the engine cannot be started into says so as soon as it is chosen.
    errorStr_->SetKey(QString());
    // The key is cleared just before this, so choosing a startable save, or none, leaves no error
    // from the previous choice.
    if (selected_ != nullptr && !selected_->Startable())
        errorStr_->SetErrorText({"ErrorSaveNameSplits", {selected_->Text().toStdString()}});
    emit SelectedSaveChanged();
}

void LoadViewModel::SetSelectedSaveObject(QObject* save) {
    SetSelectedSave(qobject_cast<SaveFile*>(save));
}

void LoadViewModel::LoadSave() {
    // With no selection the command returns before clearing, so an error already shown stays.
    if (selected_ == nullptr) return;
    // Each attempt first clears the last failure, so the string only ever shows the latest start's
    // error.
    errorStr_->SetKey(QString());
    try {
        session_->Launch(saves::LaunchArguments(selected_->FileName().toStdString()));
    } catch (const LaunchError& e) {
        Logger::Error("The game could not be started: {0}", e.what());
        // Only LaunchError is caught here. The log gets the raw what() text; the page gets text
        // built by ErrorTextFor.
        errorStr_->SetErrorText(ErrorTextFor(std::current_exception()));
    }
}

}  // namespace veltra::ui
