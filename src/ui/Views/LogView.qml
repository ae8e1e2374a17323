// The log page: one coloured line per entry, newest at the bottom. It follows new lines while it
// is scrolled to the bottom and keeps its place when the player has scrolled up. "Copy all" sits
// beside the window buttons; the lines start below them.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Rectangle {
    id: page
    property QtObject dataContext

    color: "#80000000"

    StyledButton {
        objectName: "copyAllButton"
        styleClass: "SidebarButton"
        x: 10
        y: 10
        height: 30
        leftPadding: 10
        rightPadding: 10
        text: dataContext && dataContext.CopyAllStr ? dataContext.CopyAllStr.Text : ""
        onClicked: dataContext.CopyAllCommand.execute()
    }

    ListView {
        id: list
        objectName: "logList"
        anchors.fill: parent
        anchors.margins: 6
        anchors.topMargin: 50
        clip: true
        model: dataContext ? dataContext.Logs : null
        boundsBehavior: Flickable.StopAtBounds
        reuseItems: true
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        // Whether new lines scroll into view: true at the bottom, false once the player scrolls
        // up, true again when they come back down.
        property bool follow: true
        property bool following: false
        function toEnd() {
            // Queued while following; the player may have scrolled up since.
            if (!follow)
                return
            following = true
            positionViewAtEnd()
            following = false
        }
        // Only the player moves the view besides toEnd: wheel, drag, flick or the scroll bar.
        onContentYChanged: if (!following) follow = atYEnd
        onCountChanged: if (follow) Qt.callLater(toEnd)
        Component.onCompleted: toEnd()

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
