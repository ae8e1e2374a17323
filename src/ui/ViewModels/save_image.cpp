#include "ViewModels/save_image.h"

#include <QPainter>
#include <QThreadPool>
#include <memory>

#include "ViewModels/async_task.h"
#include "platform/platform.h"
#include "saves/dds.h"
#include "saves/saves.h"

namespace veltra::ui {
namespace {

QImage::Format FormatOf(saves::DdsLayout layout) {
    switch (layout) {
        case saves::DdsLayout::Grey8:
            return QImage::Format_Grayscale8;
        case saves::DdsLayout::Rgb565:
            return QImage::Format_RGB16;
        case saves::DdsLayout::Argb4444:
            return QImage::Format_ARGB4444_Premultiplied;
        case saves::DdsLayout::Bgra32:
            // B, G, R, A in memory on little-endian machines.
            return QImage::Format_ARGB32_Premultiplied;
    }
    throw saves::DdsError("Unsupported pixel layout.");
}

void ReleasePixels(void* image) { delete static_cast<saves::DdsImage*>(image); }

// Conversions are few and short; two threads keep quick reselection responsive.
QThreadPool& ConversionPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;  // lives for the process
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace

SaveImage::SaveImage(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void SaveImage::setFolder(const QString& folder) {
    if (folder_ == folder) return;
    folder_ = folder;
    emit folderChanged();
}

QHash<QString, QImage>& SaveImage::Cache() {
    static QHash<QString, QImage> cache;  // UI thread only
    return cache;
}

const QImage& SaveImage::NotFound() {
    static const QImage picture(QStringLiteral(":/Assets/Images/not_found.png"));
    return picture;
}

QImage SaveImage::ConvertDDS(const QString& path) {
    auto image = std::make_unique<saves::DdsImage>(saves::ReadDdsFile(path.toStdString()));
    const QImage::Format format = FormatOf(image->layout);
    saves::DdsImage* pixels = image.get();
    // The picture wraps the decoded pixels without copying and frees them when it goes.
    QImage picture(reinterpret_cast<const uchar*>(pixels->pixels.data()), static_cast<int>(pixels->width),
                   static_cast<int>(pixels->height), static_cast<qsizetype>(pixels->stride), format, ReleasePixels,
                   image.release());
    return picture;
}

void SaveImage::showSave(const QString& fileName) {
    if (fileName.isEmpty()) return;  // a cleared selection keeps the picture
    const std::uint64_t generation = ++generation_;
    const QString path = QString::fromStdString(saves::ScreenshotPath(folder_.toStdString(), fileName.toStdString()));
    try {
        if (const auto it = Cache().constFind(path); it != Cache().constEnd()) {
            Show(*it, QStringLiteral("picture"));
            return;
        }
        if (!platform::Stat(path.toStdString()).exists) {
            Show(NotFound(), QStringLiteral("notFound"));
            return;
        }
    } catch (...) {
        Show(NotFound(), QStringLiteral("notFound"));
        return;
    }
    ++pending_;
    RunAsync<QImage>(this, &ConversionPool(), [path] { return ConvertDDS(path); },
                     [this, path, generation](Outcome<QImage> outcome) {
                         --pending_;
                         if (outcome.error) {
                             // Damaged, unsupported or unreadable: the not-found picture, quietly.
                             if (generation == generation_) Show(NotFound(), QStringLiteral("notFound"));
                             return;
                         }
                         Cache().insert(path, *outcome.value);
                         if (generation == generation_) Show(*outcome.value, QStringLiteral("picture"));
                     });
}

void SaveImage::Show(const QImage& picture, const QString& kind) {
    picture_ = picture;
    if (shown_ != kind) {
        shown_ = kind;
        emit shownChanged();
    }
    update();
}

void SaveImage::paint(QPainter* painter) {
    if (picture_.isNull()) return;
    // Stretched over the whole item; the aspect ratio is not kept.
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF(0, 0, width(), height()), picture_);
}

}  // namespace veltra::ui
