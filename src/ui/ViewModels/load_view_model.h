#pragma once
// The saves page. For now it holds the start button's text; the save list arrives with the
// saved-games reader.

#include "ViewModels/runtime_resource.h"
#include "ViewModels/view_model_base.h"

namespace veltra::ui {

class LoadViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(veltra::ui::RuntimeResourceString* LoadSaveStr READ LoadSaveStr CONSTANT)
public:
    explicit LoadViewModel(RuntimeResource* resource, QObject* parent = nullptr)
        : ViewModelBase(parent), loadSaveStr_(new RuntimeResourceString(resource, QStringLiteral("LoadSave"), this)) {}

    RuntimeResourceString* LoadSaveStr() const { return loadSaveStr_; }

private:
    RuntimeResourceString* loadSaveStr_;
};

}  // namespace veltra::ui
