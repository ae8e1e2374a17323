// The home page: the main button, or the status line while the launcher is busy (validating,
// downloading, verifying, repairing, waiting for the rate limit); below, while a download runs,
// the current file, the time left, its speed, size and a percentage bar.
import QtQuick
import QtQuick.Controls.Basic
import Qt5Compat.GraphicalEffects
import Veltra.Ui

Item {
    id: page
    property QtObject dataContext
    readonly property string status: dataContext && dataContext.ValidationStr ? dataContext.ValidationStr.Text : ""
    readonly property string error: dataContext && dataContext.ErrorStr ? dataContext.ErrorStr.Text : ""
    readonly property bool downloading: dataContext ? dataContext.IsDownloading : false

    // Centre: exactly one of the main button and the status line.
    Item {
        id: centre
        anchors.centerIn: parent
        width: Math.max(buttonBorder.width, statusBorder.width)
        height: Math.max(buttonBorder.height, statusBorder.height)

        Item {
            id: buttonBorder
            objectName: "mainButtonBorder"
            anchors.centerIn: parent
            width: mainButton.width
            height: mainButton.height
            visible: page.status === ""
            // Box shadow "3 3 8 0 Black".
            layer.enabled: visible
            layer.effect: DropShadow {
                horizontalOffset: 3
                verticalOffset: 3
                radius: 8
                samples: 17
                color: "#FF000000"
                transparentBorder: true
            }

            StyledButton {
                id: mainButton
                objectName: "mainButton"
                text: dataContext ? dataContext.ButtonMainStr.Text : ""
                font.pixelSize: 24
                padding: 16
                leftPadding: 32
                rightPadding: 32
                background: Rectangle { color: "#8B0000" }
                onClicked: dataContext.ButtonMainCommand.execute()
            }
        }
        Item {
            id: statusBorder
            anchors.centerIn: parent
            // The rate-limit notice is long: it wraps within the page rather than being cut.
            width: Math.min(statusLabel.implicitWidth, page.width - 40)
            height: statusLabel.height
            visible: page.status !== ""
            StyledLabel {
                id: statusLabel
                objectName: "statusLabel"
                styleClass: "LoadBar"
                width: parent.width
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                text: page.status
                font.pixelSize: 24
                background: null
            }
        }
    }

    // What went wrong last, under the button that offers to try again.
    StyledLabel {
        id: errorLabel
        objectName: "errorLabel"
        anchors.top: centre.bottom
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, page.width - 40)
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        visible: page.error !== "" && page.status === ""
        text: page.error
        font.pixelSize: 18
    }

    // Before a download its size and the free space; once complete, the installed release.
    StyledLabel {
        objectName: "downloadInfoLabel"
        anchors.top: centre.bottom
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, page.width - 40)
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        visible: text !== "" && page.error === "" && page.status === "" && !page.downloading
        text: dataContext ? dataContext.DownloadInfoStr.Text : ""
        font.pixelSize: 18
    }

    // Top left, beside the window buttons: the release and the folders.
    Column {
        id: releasePanel
        objectName: "releasePanel"
        x: 10
        y: 10
        width: page.width - 130
        spacing: 6
        StyledLabel {
            objectName: "releaseTitle"
            width: parent.width
            elide: Text.ElideRight
            visible: text !== ""
            text: !dataContext || dataContext.ReleaseTitle === "" ? ""
                  : dataContext.ReleaseTitle + (dataContext.ReleaseDate !== "" ? "  ·  " + dataContext.ReleaseDate : "")
            font.pixelSize: 16
        }
        Row {
            spacing: 6
            StyledButton {
                objectName: "releaseNotesButton"
                styleClass: "SidebarButton"
                height: 28
                leftPadding: 10
                rightPadding: 10
                visible: dataContext ? dataContext.ReleaseNotes !== "" : false
                active: notes.visible
                text: dataContext ? dataContext.ReleaseNotesStr.Text : ""
                onClicked: notes.visible = !notes.visible
            }
            StyledButton {
                objectName: "openGameFolderButton"
                styleClass: "SidebarButton"
                height: 28
                leftPadding: 10
                rightPadding: 10
                text: dataContext ? dataContext.OpenGameFolderStr.Text : ""
                onClicked: dataContext.OpenGameFolderCommand.execute()
            }
            StyledButton {
                objectName: "repairButton"
                styleClass: "SidebarButton"
                height: 28
                leftPadding: 10
                rightPadding: 10
                visible: dataContext ? !page.downloading && page.status === "" && dataContext.ReleaseTitle !== "" : false
                text: dataContext ? dataContext.RepairStr.Text : ""
                onClicked: dataContext.RepairCommand.execute()
            }
            StyledButton {
                objectName: "openLogFolderButton"
                styleClass: "SidebarButton"
                height: 28
                leftPadding: 10
                rightPadding: 10
                text: dataContext ? dataContext.OpenLogFolderStr.Text : ""
                onClicked: dataContext.OpenLogFolderCommand.execute()
            }
        }
    }

    // The release's notes, over the page until the button closes them.
    Rectangle {
        id: notes
        objectName: "releaseNotes"
        visible: false
        z: 2
        x: 10
        y: releasePanel.y + releasePanel.height + 8
        width: page.width - 20
        height: page.height - y - 10
        color: "#E0000000"
        Flickable {
            anchors.fill: parent
            anchors.margins: 10
            clip: true
            contentHeight: notesText.height
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            Text {
                id: notesText
                objectName: "releaseNotesText"
                width: parent.width - 12
                wrapMode: Text.Wrap
                textFormat: Text.MarkdownText
                color: "#FFFFFF"
                font.family: "Bender"
                font.pixelSize: 16
                text: dataContext ? dataContext.ReleaseNotes : ""
                // Web addresses only: a note must not make the desktop open a file or a program.
                onLinkActivated: link => { if (/^https?:\/\//i.test(link)) Qt.openUrlExternally(link) }
            }
        }
    }

    // Beside the main button's Try again: the log has the details of every failure, the
    // settings file is where most of them are mended.
    Row {
        objectName: "failedActions"
        anchors.top: errorLabel.bottom
        anchors.topMargin: 12
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 12
        visible: errorLabel.visible
        StyledButton {
            objectName: "openLogButton"
            text: dataContext ? dataContext.OpenLogStr.Text : ""
            onClicked: dataContext.OpenLogCommand.execute()
        }
        StyledButton {
            objectName: "openSettingsButton"
            text: dataContext ? dataContext.OpenSettingsStr.Text : ""
            onClicked: dataContext.OpenSettingsCommand.execute()
        }
    }

    // Bottom left, until the game is complete: the bandwidth limit for all transfers together,
    // applied at once while a download runs.
    Row {
        id: limitRow
        objectName: "downloadLimitRow"
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 10
        spacing: 8
        visible: dataContext ? dataContext.ButtonMainStr.Key !== "Play" || page.downloading : false
        StyledLabel {
            anchors.verticalCenter: parent.verticalCenter
            text: dataContext ? dataContext.DownloadLimitStr.Text : ""
        }
        TextField {
            id: limitField
            objectName: "downloadLimitField"
            width: 90
            height: 28
            color: "#FFFFFF"
            font.family: "Bender"
            font.pixelSize: 14
            horizontalAlignment: TextInput.AlignRight
            inputMethodHints: Qt.ImhDigitsOnly
            validator: IntValidator { bottom: 0; top: 10000000 }
            text: dataContext ? String(dataContext.DownloadLimit) : "0"
            background: Rectangle { color: "#000000"; opacity: 0.75; border.color: "#770000" }
            onEditingFinished: {
                dataContext.DownloadLimit = text === "" ? 0 : parseInt(text)
                text = Qt.binding(() => dataContext ? String(dataContext.DownloadLimit) : "0")
            }
        }
    }

    // Bottom: the current file and the time left, speed and size over the percentage bar, only
    // while downloading (or verifying, repairing).
    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: limitRow.visible ? limitRow.top : parent.bottom
        height: bottomGrid.height + 20

        Column {
            id: bottomGrid
            objectName: "downloadPanel"
            x: 10
            y: 10
            width: parent.width - 20
            visible: page.downloading
            spacing: 4

            // The file being worked on, and the time left (or "retrying 2/12", "waiting").
            Item {
                width: parent.width
                height: Math.max(fileLabel.implicitHeight, timeLeftLabel.implicitHeight)
                StyledLabel {
                    id: fileLabel
                    objectName: "currentFileLabel"
                    styleClass: "LoadBar"
                    anchors.left: parent.left
                    width: Math.min(implicitWidth, parent.width - timeLeftLabel.width - 20)
                    elide: Text.ElideMiddle
                    text: dataContext ? dataContext.CurrentFileStr : ""
                }
                StyledLabel {
                    id: timeLeftLabel
                    objectName: "timeLeftLabel"
                    styleClass: "LoadBar"
                    anchors.right: parent.right
                    text: dataContext ? dataContext.TimeLeftStr.Text : ""
                }
            }

            Item {
                width: parent.width
                height: Math.max(speedLabel.implicitHeight, sizeLabel.implicitHeight)
                StyledLabel {
                    id: speedLabel
                    objectName: "speedLabel"
                    styleClass: "LoadBar"
                    anchors.left: parent.left
                    text: dataContext ? dataContext.DownloadSpeedStr : ""
                }
                StyledLabel {
                    id: sizeLabel
                    objectName: "sizeLabel"
                    styleClass: "LoadBar"
                    anchors.right: parent.right
                    text: dataContext ? dataContext.SizeStr : ""
                }
            }

            // Pause keeps every byte and the main button resumes; Cancel goes back to the offer.
            Row {
                anchors.right: parent.right
                spacing: 6
                StyledButton {
                    objectName: "pauseButton"
                    styleClass: "SidebarButton"
                    height: 28
                    leftPadding: 10
                    rightPadding: 10
                    text: dataContext ? dataContext.PauseStr.Text : ""
                    onClicked: dataContext.PauseCommand.execute()
                }
                StyledButton {
                    objectName: "cancelButton"
                    styleClass: "SidebarButton"
                    height: 28
                    leftPadding: 10
                    rightPadding: 10
                    text: dataContext ? dataContext.CancelStr.Text : ""
                    onClicked: dataContext.CancelCommand.execute()
                }
            }

            ProgressBar {
                id: bar
                objectName: "progressBar"
                width: parent.width
                height: 20
                from: 0
                to: 100
                value: dataContext ? dataContext.Progress : 0
                readonly property string percentText: Math.floor(value) + "%"
                background: Rectangle {
                    color: "#000000"
                    opacity: 0.75
                }
                contentItem: Item {
                    implicitHeight: 20
                    Rectangle {
                        width: bar.visualPosition * parent.width
                        height: parent.height
                        color: "#8B0000"
                    }
                    Text {
                        objectName: "progressText"
                        anchors.centerIn: parent
                        text: bar.percentText
                        color: "#FFFFFF"
                        font.family: "Bender"
                        font.pixelSize: 14
                    }
                }
            }
        }
    }
}
