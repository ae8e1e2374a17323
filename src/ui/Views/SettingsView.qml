// The settings page: a placeholder.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Item {
    id: page
    property QtObject dataContext

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        color: "#80000000"

        Rectangle {
            anchors.fill: parent
            color: "#000000"

            ScrollView {
                anchors.fill: parent
                contentWidth: availableWidth

                Row {
                    width: parent.width
                    Repeater {
                        model: 2
                        Item {
                            width: page.width > 40 ? (page.width - 40) / 2 : 0
                            height: hello.implicitHeight + 20
                            StyledLabel {
                                id: hello
                                anchors.horizontalCenter: parent.horizontalCenter
                                y: 10
                                text: "Hello World!"
                            }
                        }
                    }
                }
            }
        }
    }
}
