#pragma once
// The observable base of every page and window view model.

#include <QObject>

namespace veltra::ui {

class ViewModelBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    // Stores `value` and reports whether it differed; callers notify only on a real change, so
    // bindings never re-evaluate (or rebuild a page) for an equal value.
    template <class T, class U>
    static bool Assign(T& field, U&& value) {
        if (field == value) return false;
        field = std::forward<U>(value);
        return true;
    }
};

}  // namespace veltra::ui
