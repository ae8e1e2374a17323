#pragma once
// The saves page: the player's saved games, newest first, and the start button that launches the
// engine straight into the selected one.

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include "ViewModels/background_work.h"
#include "ViewModels/command.h"
#include "ViewModels/game_session.h"
#include "ViewModels/runtime_resource.h"
#include "ViewModels/view_model_base.h"
#include "saves/saves.h"

namespace veltra::ui {

// One saved game as the list shows it.
class SaveFile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString FileName READ FileName CONSTANT)
    Q_PROPERTY(QString Text READ Text CONSTANT)
    Q_PROPERTY(QString WriteTime READ WriteTime CONSTANT)
    // False for a save whose name the engine would split into more arguments: listed, not
    // started.
    Q_PROPERTY(bool Startable READ Startable CONSTANT)
public:
    SaveFile(QString fileName, QString text, QString writeTime, QObject* parent = nullptr)
        : QObject(parent),
          fileName_(std::move(fileName)),
          text_(std::move(text)),
          writeTime_(std::move(writeTime)) {}
    QString FileName() const { return fileName_; }
    QString Text() const { return text_; }
    QString WriteTime() const { return writeTime_; }
    bool Startable() const { return saves::CanStartSave(fileName_.toStdString()); }

private:
    QString fileName_;
    QString text_;
    QString writeTime_;
};

class LoadViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(QList<QObject*> Saves READ Saves NOTIFY SavesChanged)
    Q_PROPERTY(QObject* SelectedSave READ SelectedSaveObject WRITE SetSelectedSaveObject NOTIFY
                   SelectedSaveChanged)
    Q_PROPERTY(veltra::ui::Command* LoadSaveCommand READ LoadSaveCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* LoadSaveStr READ LoadSaveStr CONSTANT)
    // Why the last start failed; empty otherwise.
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ErrorStr READ ErrorStr CONSTANT)
    // Why there is no start button: the game is not ready, or no save is chosen.
    Q_PROPERTY(veltra::ui::RuntimeResourceString* NotReadyStr READ NotReadyStr CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* ChooseSaveStr READ ChooseSaveStr CONSTANT)
    // Whether the home page has found the game complete; a view reads it once when it is built.
    Q_PROPERTY(bool IsGameReady READ IsGameReady)
    Q_PROPERTY(QString SavedGamesDir READ SavedGamesDir CONSTANT)
public:
    // Lists the saves in `savedGamesDir` (the launcher's saved-games folder when empty) at once.
    // `session` says whether the game is complete and starts it.
    LoadViewModel(RuntimeResource* resource, GameSession* session, QString savedGamesDir = {},
                  QObject* parent = nullptr);

    QList<QObject*> Saves() const { return saves_; }
    SaveFile* SelectedSave() const { return selected_; }
    void SetSelectedSave(SaveFile* save);
    Command* LoadSaveCommand() const { return loadSaveCommand_; }
    RuntimeResourceString* LoadSaveStr() const { return loadSaveStr_; }
    RuntimeResourceString* ErrorStr() const { return errorStr_; }
    RuntimeResourceString* NotReadyStr() const { return notReadyStr_; }
    RuntimeResourceString* ChooseSaveStr() const { return chooseSaveStr_; }
    bool IsGameReady() const { return session_->IsGameReady(); }
    QString SavedGamesDir() const { return savedGamesDir_; }

    // Fills Saves from the folder (called once, by the constructor).
    void LoadSavesList();
    // Starts the engine into the selected save and closes the main window; nothing without one.
    // A start that fails is shown on the page.
    void LoadSave();

    // Where the page's screenshots are converted (SaveImage): conversions are few and short, and
    // two threads keep quick reselection responsive.
    BackgroundWork& Conversions() { return conversions_; }
    // The converted screenshots of this run, by full path (UI thread only).
    QHash<QString, QImage>& Screenshots() { return screenshots_; }
    // The window's stop: ends the conversions (results are no longer shown) and returns once
    // their threads have ended.
    void StopWork() { conversions_.StopAndWait(); }

signals:
    void SavesChanged();
    void SelectedSaveChanged();

private:
    QObject* SelectedSaveObject() const { return selected_; }
    void SetSelectedSaveObject(QObject* save);

    GameSession* session_;
    QString savedGamesDir_;
    QList<QObject*> saves_;
    SaveFile* selected_ = nullptr;
    Command* loadSaveCommand_;
    RuntimeResourceString* loadSaveStr_;
    RuntimeResourceString* errorStr_;
    RuntimeResourceString* notReadyStr_;
    RuntimeResourceString* chooseSaveStr_;
    QHash<QString, QImage> screenshots_;
    BackgroundWork conversions_{this, 2};
};

}  // namespace veltra::ui
