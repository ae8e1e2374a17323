#include "ViewModels/command.h"

#include <exception>

#include "app/global_exception_handler.h"

namespace veltra::ui {

Command::Command(Action action, QObject* parent) : QObject(parent), action_(std::move(action)) {}

void Command::execute(const QVariant& parameter) {
    try {
        action_(parameter);
    } catch (...) {
        ++failures_;
        try {
            GlobalExceptionHandler::LogException(std::current_exception());
        } catch (...) {
            // Logging swallows its own failures; nothing more can be done here.
        }
    }
}

}  // namespace veltra::ui
