#pragma once
// The saves page's picture: the screenshot stored beside the selected save, stretched over the
// item. Decoding runs on the saves page's worker threads (LoadViewModel::Conversions); the
// converted pictures are kept for the whole run by the page (LoadViewModel::Screenshots), so
// every view of it shares them.
// Whatever order conversions finish in, the picture shown belongs to the save selected last.

#include <QtQml/qqmlregistration.h>

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <cstdint>

namespace veltra::ui {

class SaveImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // The folder the saves are in; screenshots lie beside them.
    Q_PROPERTY(QString folder READ folder WRITE setFolder NOTIFY folderChanged)
    // The saves page (a LoadViewModel) whose threads convert the screenshots and which keeps
    // them; without one a screenshot is converted on the spot each time.
    Q_PROPERTY(QObject* page READ page WRITE setPage NOTIFY pageChanged)
    // What is shown: "" (nothing yet), "picture" or "notFound".
    Q_PROPERTY(QString shown READ shown NOTIFY shownChanged)
public:
    explicit SaveImage(QQuickItem* parent = nullptr);

    QString folder() const { return folder_; }
    void setFolder(const QString& folder);
    QObject* page() const { return page_; }
    void setPage(QObject* page);
    QString shown() const { return shown_; }
    const QImage& Picture() const { return picture_; }

    // The list's selection changed to the save named `fileName`; an empty name (no save
    // selected) leaves the picture as it is.
    Q_INVOKABLE void showSave(const QString& fileName);
    // True once no conversion is pending.
    Q_INVOKABLE bool idle() const { return pending_ == 0; }

    void paint(QPainter* painter) override;
    // Where the picture is drawn inside the item: its aspect ratio kept, centred.
    QRectF PictureRect() const;

    // The screenshot as a picture; raises saves::DdsError when it cannot be shown.
    static QImage ConvertDDS(const QString& path);
    // The picture for saves without a screenshot.
    static const QImage& NotFound();

signals:
    void folderChanged();
    void pageChanged();
    void shownChanged();

private:
    void Show(const QImage& picture, const QString& kind);

    QString folder_;
    QPointer<QObject> page_;
    QString shown_;
    QImage picture_;
    // Each selection gets the next number; only the latest one may change the picture.
    std::uint64_t generation_ = 0;
    int pending_ = 0;
};

}  // namespace veltra::ui
