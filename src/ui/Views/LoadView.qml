// The saves page: the list and the screenshot come with the saved-games reader.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Rectangle {
    property QtObject dataContext
    color: "#80000000"

    Row {
        anchors.fill: parent
        Rectangle {
            width: parent.width * 0.4
            height: parent.height
            color: "#80000000"
        }
    }
}
