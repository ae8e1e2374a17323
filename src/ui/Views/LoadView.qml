// The saves page: the saves on the left, the selected save's screenshot and the start button on
// the right.
import QtQuick
import QtQuick.Controls.Basic
import Veltra.Ui

Rectangle {
    id: page
    property QtObject dataContext
    // The start button shows only if the game was ready when this view was built.
    property bool gameReadyAtCreation: false
    Component.onCompleted: {
        gameReadyAtCreation = dataContext ? dataContext.IsGameReady : false
        if (selectedSave)
            saveImage.showSave(selectedSave.FileName)
    }

    color: "#80000000"

    ListView {
        id: saveList
        objectName: "saveList"
        x: 0
        width: parent.width * 0.4
        height: parent.height
        clip: true
        model: dataContext ? dataContext.Saves : []
        // The selection lives in the view model (two-way): clicks and keys write it there, and
        // the highlight follows it.
        currentIndex: dataContext && dataContext.SelectedSave ? dataContext.Saves.indexOf(dataContext.SelectedSave) : -1
        keyNavigationEnabled: false
        focus: true
        function select(index) {
            if (dataContext && index >= 0 && index < count)
                dataContext.SelectedSave = dataContext.Saves[index]
        }
        Keys.onUpPressed: select(Math.max(0, currentIndex - 1))
        Keys.onDownPressed: select(currentIndex + 1)
        Rectangle {
            anchors.fill: parent
            z: -1
            color: "#80000000"
        }
        highlight: Rectangle { color: "#803F71D9" }
        highlightMoveDuration: 0

        delegate: Item {
            id: row
            required property var modelData
            required property int index
            width: saveList.width
            height: 36
            // The date is shown whole; the name takes the room that is left and is cut at its end.
            StyledLabel {
                objectName: "saveName"
                x: 8
                width: Math.max(0, timeLabel.x - 16)
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: row.modelData.Text
            }
            StyledLabel {
                id: timeLabel
                objectName: "saveTime"
                x: row.width - width - 8
                width: implicitWidth
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: 13
                text: row.modelData.WriteTime
            }
            MouseArea {
                anchors.fill: parent
                onClicked: {
                    saveList.forceActiveFocus()
                    saveList.select(row.index)
                }
            }
        }
    }

    Item {
        x: parent.width * 0.4
        width: parent.width * 0.6
        height: parent.height

        SaveImage {
            id: saveImage
            objectName: "SaveImage"
            // Below the window buttons, which sit over this corner of the page.
            x: 10
            y: 50
            width: parent.width - 20
            height: parent.height * 0.7 - 60
            folder: dataContext ? dataContext.SavedGamesDir : ""
            page: dataContext
        }

        Item {
            y: parent.height * 0.7
            width: parent.width
            height: parent.height * 0.3
            StyledButton {
                id: loadSaveButton
                objectName: "loadSaveButton"
                anchors.centerIn: parent
                text: dataContext ? dataContext.LoadSaveStr.Text : ""
                font.pixelSize: 24
                padding: 12
                leftPadding: 28
                rightPadding: 28
                visible: page.gameReadyAtCreation && dataContext && dataContext.SelectedSave !== null
                         && dataContext.SelectedSave.Startable
                onClicked: dataContext.LoadSaveCommand.execute()
            }
            // Where the button is missing, why; after a failed start, what went wrong.
            StyledLabel {
                objectName: "loadSaveReason"
                anchors.horizontalCenter: parent.horizontalCenter
                y: loadSaveButton.visible ? loadSaveButton.y + loadSaveButton.height + 6
                                          : (parent.height - height) / 2
                width: Math.min(implicitWidth, parent.width - 20)
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 16
                readonly property string error: dataContext ? dataContext.ErrorStr.Text : ""
                text: error !== "" ? error
                      : !dataContext ? ""
                      : !page.gameReadyAtCreation ? dataContext.NotReadyStr.Text
                      : dataContext.SelectedSave === null ? dataContext.ChooseSaveStr.Text : ""
                visible: text !== ""
            }
        }
    }

    // The picture follows the selection, whoever changed it; a cleared selection keeps it.
    readonly property QtObject selectedSave: dataContext ? dataContext.SelectedSave : null
    onSelectedSaveChanged: {
        if (selectedSave)
            saveImage.showSave(selectedSave.FileName)
    }
}
