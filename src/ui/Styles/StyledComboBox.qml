// The drop-down list; with `toolbarBox` (the "ToolbarBox" class) its list opens above it.
import QtQuick
import QtQuick.Controls.Basic

ComboBox {
    id: control
    property bool toolbarBox: false

    font.family: "Bender"
    popup.y: toolbarBox ? -popup.height : control.height
}
