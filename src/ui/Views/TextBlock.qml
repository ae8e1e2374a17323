// What the content area shows when a page has no view.
import QtQuick

Text {
    color: "#FFFFFF"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
