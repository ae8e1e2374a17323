// Every label: the "Bender" face in white. The class "LoadBar" adds size 24 and a black shadow
// 6 pixels away at 150 degrees (5.2 left, 3 down), blurred over 6 pixels.
import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects

Label {
    id: label
    property string styleClass: ""
    readonly property bool loadBar: styleClass === "LoadBar"

    font.family: "Bender"
    font.pixelSize: loadBar ? 24 : 14
    color: "#FFFFFF"

    layer.enabled: loadBar
    layer.effect: DropShadow {
        horizontalOffset: 6 * Math.cos(150 * Math.PI / 180)
        verticalOffset: 6 * Math.sin(150 * Math.PI / 180)
        radius: 6
        samples: 13
        color: "#FF000000"
        transparentBorder: true
    }
}
