// The main window: its own frame, the sidebar on the left quarter, the page on the rest with the
// window buttons laid over its top edge.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import Veltra.Ui

Window {
    id: window

    property QtObject dataContext
    readonly property QtObject resource: dataContext ? dataContext.Resource : null

    // The indexer of the string table; re-read whenever the display language is set.
    function res(key, fallback) {
        if (!resource)
            return fallback
        return resource.Revision >= 0 ? resource.get(key) : fallback
    }

    title: "Veltra Launcher"
    flags: Qt.Window | Qt.FramelessWindowHint
    minimumWidth: 800
    minimumHeight: 450
    // The size a new window opens with where nothing else decides it (no window manager): the
    // scene needs a size of its own to render.
    width: minimumWidth
    height: minimumHeight
    color: "#000000"

    // The system's close (a keyboard shortcut, the task bar) asks during a download too.
    onClosing: close => { if (dataContext && !dataContext.requestClose()) close.accepted = false }

    Image {
        anchors.fill: parent
        source: "qrc:/Assets/Images/menu.jpg"
        fillMode: Image.Stretch
    }

    // A left press that no control takes moves the window.
    MouseArea {
        objectName: "dragArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: dataContext.Helper.beginMove()
    }

    Item {
        id: sidebar
        objectName: "sidebar"
        x: 0
        width: window.width / 4
        height: window.height

        Rectangle {
            anchors.fill: parent
            color: "#80000000"
        }

        Item {
            id: sidebarGrid
            anchors.fill: parent
            anchors.margins: 15
            readonly property real starRow: Math.max(0, (height - links.height) / 2)

            Column {
                id: pages
                width: parent.width
                y: 0
                spacing: 15

                Image {
                    objectName: "logo"
                    width: parent.width
                    height: width
                    source: "qrc:/Assets/Images/logo.png"
                    sourceSize.width: 512
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    mipmap: true
                }
                StyledButton {
                    objectName: "homeButton"
                    styleClass: "SidebarButton"
                    width: parent.width
                    text: window.res("ButtonHome", "Home")
                    active: dataContext ? dataContext.HomeActive : false
                    onClicked: dataContext.GoToHomeCommand.execute()
                }
                StyledButton {
                    objectName: "loadButton"
                    styleClass: "SidebarButton"
                    width: parent.width
                    text: window.res("ButtonLoad", "Load")
                    active: dataContext ? dataContext.LoadActive : false
                    onClicked: dataContext.GoToLoadCommand.execute()
                }
                StyledButton {
                    objectName: "logButton"
                    styleClass: "SidebarButton"
                    width: parent.width
                    text: window.res("ButtonLog", "Log")
                    active: dataContext ? dataContext.LogActive : false
                    onClicked: dataContext.GoToLogCommand.execute()
                }
            }

            StyledComboBox {
                id: languages
                objectName: "languageBox"
                width: parent.width
                y: 2 * sidebarGrid.starRow - height
                model: dataContext ? dataContext.Langs : []
                textRole: "Title"
                currentIndex: dataContext ? dataContext.Langs.indexOf(dataContext.selectedLang) : -1
                onActivated: index => dataContext.selectedLang = dataContext.Langs[index]
            }

            Row {
                id: links
                objectName: "links"
                width: parent.width
                y: parent.height - height
                Repeater {
                    model: [
                        { image: "qrc:/Assets/Images/discord.png", link: dataContext ? dataContext.ChatLink : "", w: 276, h: 218, caption: window.res("LinkChat", "Chat") },
                        { image: "qrc:/Assets/Images/forum_b.png", link: dataContext ? dataContext.ForumBLink : "", w: 264, h: 233, caption: window.res("LinkForumB", "Forum") },
                        { image: "qrc:/Assets/Images/forum_a.png", link: dataContext ? dataContext.ForumALink : "", w: 274, h: 164, caption: window.res("LinkForumA", "Forum") }
                    ]
                    StyledButton {
                        required property var modelData
                        objectName: "linkButton"
                        styleClass: "IconButton"
                        // What the picture stands for, and where it leads.
                        readonly property string tip: modelData.caption + (modelData.link !== "" ? "\n" + modelData.link : "")
                        ToolTip.visible: hovered
                        ToolTip.delay: 400
                        ToolTip.text: tip
                        Accessible.name: modelData.caption
                        imageSource: modelData.image
                        width: links.width / 3
                        height: width * 218 / 276
                        onClicked: dataContext.OpenLinkCommand.execute(modelData.link)
                    }
                }
            }
        }
    }

    Item {
        id: content
        x: sidebar.width
        width: window.width - sidebar.width
        height: window.height

        PageHost {
            id: pageHost
            objectName: "pageHost"
            anchors.fill: parent
            content: dataContext ? dataContext.CurrentPage : null
        }

        Item {
            id: toolbar
            objectName: "toolbar"
            z: 1
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: 10
            height: 30

            Row {
                anchors.right: parent.right
                width: 100
                height: 30
                Repeater {
                    model: [
                        { name: "minimizeButton", image: "qrc:/Assets/Images/minimize.png" },
                        { name: "maximizeButton", image: "qrc:/Assets/Images/maximize.png" },
                        { name: "closeButton", image: "qrc:/Assets/Images/close.png" }
                    ]
                    Item {
                        required property var modelData
                        required property int index
                        width: 100 / 3
                        height: 30
                        StyledButton {
                            objectName: modelData.name
                            styleClass: "ToolbarButton"
                            imageSource: modelData.image
                            anchors.centerIn: parent
                            onClicked: {
                                if (index === 0)
                                    dataContext.MinimizeCommand.execute()
                                else if (index === 1)
                                    dataContext.MaximizeCommand.execute()
                                else
                                    dataContext.CloseCommand.execute()
                            }
                        }
                    }
                }
            }
        }
    }

    // The frame draws no border of its own: presses at the edges resize the window.
    Repeater {
        model: [
            { edges: Qt.LeftEdge, x: 0, y: 6, w: 5, h: -12, cursor: Qt.SizeHorCursor },
            { edges: Qt.RightEdge, x: -5, y: 6, w: 5, h: -12, cursor: Qt.SizeHorCursor },
            { edges: Qt.TopEdge, x: 6, y: 0, w: -12, h: 5, cursor: Qt.SizeVerCursor },
            { edges: Qt.BottomEdge, x: 6, y: -5, w: -12, h: 5, cursor: Qt.SizeVerCursor },
            { edges: Qt.TopEdge | Qt.LeftEdge, x: 0, y: 0, w: 6, h: 6, cursor: Qt.SizeFDiagCursor },
            { edges: Qt.TopEdge | Qt.RightEdge, x: -6, y: 0, w: 6, h: 6, cursor: Qt.SizeBDiagCursor },
            { edges: Qt.BottomEdge | Qt.LeftEdge, x: 0, y: -6, w: 6, h: 6, cursor: Qt.SizeBDiagCursor },
            { edges: Qt.BottomEdge | Qt.RightEdge, x: -6, y: -6, w: 6, h: 6, cursor: Qt.SizeFDiagCursor }
        ]
        MouseArea {
            required property var modelData
            z: 100
            x: modelData.x < 0 ? window.width + modelData.x : modelData.x
            y: modelData.y < 0 ? window.height + modelData.y : modelData.y
            width: modelData.w <= 0 ? window.width + modelData.w : modelData.w
            height: modelData.h <= 0 ? window.height + modelData.h : modelData.h
            cursorShape: modelData.cursor
            acceptedButtons: Qt.LeftButton
            onPressed: dataContext.Helper.beginResize(modelData.edges)
        }
    }

    // "A download is running": close anyway, or keep downloading.
    Rectangle {
        objectName: "closeConfirmation"
        anchors.fill: parent
        z: 200
        visible: dataContext ? dataContext.ConfirmingClose : false
        color: "#B0000000"
        // Presses stay here: nothing below reacts while the question is open.
        MouseArea { anchors.fill: parent }
        Column {
            anchors.centerIn: parent
            width: Math.min(parent.width - 80, 520)
            spacing: 16
            StyledLabel {
                objectName: "closeQuestion"
                width: parent.width
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 20
                text: window.res("CloseDuringDownload", "")
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 12
                StyledButton {
                    objectName: "confirmCloseButton"
                    styleClass: "SidebarButton"
                    leftPadding: 16
                    rightPadding: 16
                    height: 36
                    text: window.res("CloseAnyway", "")
                    onClicked: dataContext.ConfirmCloseCommand.execute()
                }
                StyledButton {
                    objectName: "cancelCloseButton"
                    styleClass: "SidebarButton"
                    leftPadding: 16
                    rightPadding: 16
                    height: 36
                    text: window.res("KeepDownloading", "")
                    onClicked: dataContext.CancelCloseCommand.execute()
                }
            }
        }
    }
}
