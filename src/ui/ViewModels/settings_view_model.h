#pragma once
// The settings page: a placeholder that no control opens.

#include "ViewModels/view_model_base.h"

namespace veltra::ui {

class SettingsViewModel : public ViewModelBase {
    Q_OBJECT
public:
    using ViewModelBase::ViewModelBase;
};

}  // namespace veltra::ui
