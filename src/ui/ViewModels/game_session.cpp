/*
 * Holds the shared game-ready flag, emitting only when it changes, and starts the game, then
 * closes the main window through its helper.
 */
#include "ViewModels/game_session.h"

#include "ViewModels/application_helper.h"

namespace veltra::ui {

GameSession::GameSession(LaunchTarget target, ApplicationHelper* window, QObject* parent)
    : QObject(parent), target_(std::move(target)), window_(window) {}

void GameSession::SetGameReady(bool ready) {
    if (ready == ready_) return;
    ready_ = ready;
    emit IsGameReadyChanged();
}

void GameSession::Launch(const std::vector<std::string>& arguments) {
    // A throw here skips the close.
    LauncherHelper::LaunchGame(arguments, target_);
    if (window_ != nullptr) window_->Close();
}

}  // namespace veltra::ui
