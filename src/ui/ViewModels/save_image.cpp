#include "ViewModels/save_image.h"

#include <QPainter>
#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

#include "ViewModels/background_work.h"
#include "ViewModels/load_view_model.h"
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
            // Straight alpha like every DDS colour; Qt has no such 4-bit format: expanded below.
            return QImage::Format_ARGB32;
        case saves::DdsLayout::Bgra32:
            // B, G, R, A in memory on little-endian machines; the colours are not premultiplied.
            return QImage::Format_ARGB32;
    }
    throw saves::DdsError("Unsupported pixel layout.");
}

void ReleasePixels(void* image) {
    delete static_cast<saves::DdsImage*>(image);
}

}  // namespace

SaveImage::SaveImage(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void SaveImage::setFolder(const QString& folder) {
    if (folder_ == folder) return;
    folder_ = folder;
    emit folderChanged();
}

void SaveImage::setPage(QObject* page) {
    if (page_ == page) return;
    page_ = page;
    emit pageChanged();
}

const QImage& SaveImage::NotFound() {
    static const QImage picture(QStringLiteral(":/Assets/Images/not_found.png"));
    return picture;
}

QImage SaveImage::ConvertDDS(const QString& path) {
    auto image = std::make_unique<saves::DdsImage>(saves::ReadDdsFile(path.toStdString()));
    const QImage::Format format = FormatOf(image->layout);
    if (image->layout == saves::DdsLayout::Argb4444) {
        // Each 4-bit channel n becomes n * 17 (0x0 -> 0x00, 0xF -> 0xFF), alpha kept straight.
        QImage expanded(static_cast<int>(image->width), static_cast<int>(image->height), format);
        for (std::uint32_t y = 0; y < image->height; ++y) {
            const auto* row =
                reinterpret_cast<const unsigned char*>(image->pixels.data()) + y * image->stride;
            auto* out = reinterpret_cast<QRgb*>(expanded.scanLine(static_cast<int>(y)));
            for (std::uint32_t x = 0; x < image->width; ++x) {
                const unsigned v = row[2 * x] | (unsigned(row[2 * x + 1]) << 8);
                out[x] = qRgba(int(((v >> 8) & 0xF) * 17), int(((v >> 4) & 0xF) * 17),
                               int((v & 0xF) * 17), int(((v >> 12) & 0xF) * 17));
            }
        }
        return expanded;
    }
    saves::DdsImage* pixels = image.get();
    // The picture wraps the decoded pixels without copying and frees them when it goes.
    QImage picture(reinterpret_cast<const uchar*>(pixels->pixels.data()),
                   static_cast<int>(pixels->width), static_cast<int>(pixels->height),
                   static_cast<qsizetype>(pixels->stride), format, ReleasePixels, image.release());
    return picture;
}

void SaveImage::showSave(const QString& fileName) {
    if (fileName.isEmpty()) return;  // a cleared selection keeps the picture
    const std::uint64_t generation = ++generation_;
    const QString path = QString::fromStdString(
        saves::ScreenshotPath(folder_.toStdString(), fileName.toStdString()));
    auto* page = qobject_cast<LoadViewModel*>(page_.data());
    try {
        if (page != nullptr) {
            const QHash<QString, QImage>& cache = page->Screenshots();
            if (const auto it = cache.constFind(path); it != cache.constEnd()) {
                Show(*it, QStringLiteral("picture"));
                return;
            }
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
    // With a page, this runs only while the page lives (its work delivers nothing after it).
    auto done = [this, page, path, generation](Outcome<QImage> outcome) {
        --pending_;
        if (outcome.error) {
            // Damaged, unsupported or unreadable: the not-found picture, quietly.
            if (generation == generation_) Show(NotFound(), QStringLiteral("notFound"));
            return;
        }
        if (page != nullptr) page->Screenshots().insert(path, *outcome.value);
        if (generation == generation_) Show(*outcome.value, QStringLiteral("picture"));
    };
    if (page == nullptr) {
        Outcome<QImage> outcome;
        try {
            outcome.value.emplace(ConvertDDS(path));
        } catch (...) {
            outcome.error = std::current_exception();
        }
        done(std::move(outcome));
        return;
    }
    // Shown only while this item lives; the page joins the threads when it goes.
    page->Conversions().Run<QImage>([path](std::stop_token) { return ConvertDDS(path); },
                                    std::move(done), this);
}

void SaveImage::Show(const QImage& picture, const QString& kind) {
    picture_ = picture;
    if (shown_ != kind) {
        shown_ = kind;
        emit shownChanged();
    }
    update();
}

QRectF SaveImage::PictureRect() const {
    if (picture_.isNull() || width() <= 0 || height() <= 0) return {};
    // As large as fits, in the picture's own proportions, centred.
    const QSizeF size =
        QSizeF(picture_.size()).scaled(QSizeF(width(), height()), Qt::KeepAspectRatio);
    return QRectF((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                  size.height());
}

void SaveImage::paint(QPainter* painter) {
    if (picture_.isNull()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(PictureRect(), picture_);
}

}  // namespace veltra::ui
