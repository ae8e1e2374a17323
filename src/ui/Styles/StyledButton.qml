// Every button of the launcher. The style classes are "SidebarButton", "ToolbarButton" and
// "IconButton"; `active` is the "Active" class of the current page's sidebar button.
// A class or state rule beats a plain one; among equals the later rule wins.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Button {
    id: control

    property string styleClass: ""
    property bool active: false
    property url imageSource: ""

    readonly property bool iconButton: styleClass === "IconButton"
    readonly property bool toolbarButton: styleClass === "ToolbarButton"

    // What the content area draws in place of the button's own background.
    readonly property color areaColor: {
        if (iconButton)
            return "#00FFFFFF"
        if (active && hovered)
            return "#4A80F1"
        if (pressed)
            return AppResources.ButtonSidebarBackground
        if (hovered)
            return AppResources.ButtonSidebarHoverBackground
        if (active)
            return "#3F71D9"
        return AppResources.ButtonSidebarBackground
    }
    // The content area's scale: 1, and 1.1 for a link button under the pointer.
    readonly property real areaScale: iconButton && hovered ? 1.1 : 1.0
    // Pictures inside a link button are drawn at 0.8 of their laid-out size.
    readonly property real imageScale: iconButton ? 0.8 : 1.0

    hoverEnabled: true
    font.family: "Bender"
    width: toolbarButton ? 30 : implicitWidth
    height: toolbarButton ? 30 : implicitHeight
    leftPadding: toolbarButton ? 0 : 8
    rightPadding: toolbarButton ? 0 : 8
    topPadding: toolbarButton ? 2 : 6
    bottomPadding: toolbarButton ? 2 : 6

    background: Rectangle {
        objectName: "contentArea"
        color: control.areaColor
        scale: control.areaScale
        Behavior on color { ColorAnimation { duration: 100 } }
        Behavior on scale { NumberAnimation { duration: 100 } }
    }

    contentItem: Item {
        implicitWidth: control.imageSource != "" ? picture.implicitWidth : caption.implicitWidth
        implicitHeight: control.imageSource != "" ? picture.implicitHeight : caption.implicitHeight
        scale: control.areaScale
        Behavior on scale { NumberAnimation { duration: 100 } }

        Text {
            id: caption
            visible: control.imageSource == ""
            anchors.fill: parent
            text: control.text
            font: control.font
            color: "#FFFFFF"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        Image {
            id: picture
            objectName: "picture"
            visible: control.imageSource != ""
            source: control.imageSource
            anchors.centerIn: parent
            width: control.toolbarButton ? 30 : parent.width
            height: control.toolbarButton ? 30 : parent.height
            sourceSize.width: 128
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
            scale: control.imageScale
        }
    }
}
