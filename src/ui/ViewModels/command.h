#pragma once
// The one way the views invoke view-model actions. A failure inside an action is logged with the
// error block and the launcher goes on: a failed button press must never close the window.

#include <QObject>
#include <QVariant>
#include <functional>

namespace veltra::ui {

class Command : public QObject {
    Q_OBJECT
public:
    using Action = std::function<void(const QVariant& parameter)>;

    explicit Command(Action action, QObject* parent = nullptr);

    // Runs the action; never throws.
    Q_INVOKABLE void execute(const QVariant& parameter = {});

    // How many runs ended with an error (for diagnostics and tests).
    int Failures() const noexcept { return failures_; }

private:
    Action action_;
    int failures_ = 0;
};

}  // namespace veltra::ui
