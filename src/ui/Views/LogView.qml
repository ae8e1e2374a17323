// The log page: one coloured line per entry, newest at the bottom; it does not follow new lines.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Rectangle {
    property QtObject dataContext

    color: "#80000000"

    ListView {
        id: list
        objectName: "logList"
        anchors.fill: parent
        anchors.margins: 6
        clip: true
        model: dataContext ? dataContext.Logs : null
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        delegate: Column {
            required property string text
            required property color brush
            width: ListView.view ? ListView.view.width - 12 : 0
            StyledLabel {
                width: parent.width
                text: parent.text
                color: parent.brush
                wrapMode: Text.Wrap
            }
        }
    }
}
