// The home page: the main button, or the status line while the launcher is busy.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Item {
    id: page
    property QtObject dataContext
    readonly property string status: dataContext && dataContext.ValidationStr ? dataContext.ValidationStr.Text : ""

    Item {
        anchors.centerIn: parent
        width: Math.max(mainButton.width, statusLabel.width)
        height: Math.max(mainButton.height, statusLabel.height)

        StyledButton {
            id: mainButton
            objectName: "mainButton"
            anchors.centerIn: parent
            visible: page.status === ""
            text: dataContext ? dataContext.ButtonMainStr.Text : ""
            font.pixelSize: 24
            padding: 16
        }
        StyledLabel {
            id: statusLabel
            objectName: "statusLabel"
            anchors.centerIn: parent
            visible: page.status !== ""
            styleClass: "LoadBar"
            text: page.status
        }
    }
}
