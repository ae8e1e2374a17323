#pragma once
// What the pages share about the installed game: whether it is complete (the home page finds
// out, the saves page reads it) and how the engine is started, after which the window closes.
// One per window, built at start-up and handed to the pages that need it.

#include <QObject>
#include <string>
#include <vector>

#include "launch/launcher_helper.h"

namespace veltra::ui {

class ApplicationHelper;

class GameSession : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool IsGameReady READ IsGameReady NOTIFY IsGameReadyChanged)
public:
    // `window` is closed after the engine has started; null closes nothing (a page on its own).
    GameSession(LaunchTarget target, ApplicationHelper* window, QObject* parent = nullptr);

    bool IsGameReady() const noexcept { return ready_; }
    void SetGameReady(bool ready);

    const LaunchTarget& Target() const { return target_; }

    // Starts the engine with `arguments` and closes the main window. A failure to start is
    // raised and the window stays.
    void Launch(const std::vector<std::string>& arguments = {});

signals:
    void IsGameReadyChanged();

private:
    LaunchTarget target_;
    ApplicationHelper* window_;
    bool ready_ = false;
};

}  // namespace veltra::ui
