#include "ViewModels/log_view_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>
#include <array>
#include <atomic>
#include <utility>

#include "app/logger.h"

namespace veltra::ui {
namespace {

struct PrefixBrush {
    std::string_view prefix;
    QRgb colour;
};
// Lookup order matters only in that the first matching prefix wins.
constexpr std::array<PrefixBrush, 4> kPrefixBrushes{{
    {"! ", qRgb(0xFF, 0x00, 0x00)},
    {"- ", qRgb(0xFF, 0xFF, 0x00)},
    {"# ", qRgb(0x00, 0xFF, 0x00)},
    {"~ ", qRgb(0xFF, 0xFF, 0xFF)},
}};

bool IsBlank(std::string_view text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

}  // namespace

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const LogText& line = At(index.row());
    switch (role) {
        case Qt::DisplayRole:
        case TextRole:
            return line.Text;
        case BrushRole:
            return line.Brush;
        default:
            return {};
    }
}

QHash<int, QByteArray> LogModel::roleNames() const {
    return {{TextRole, "text"}, {BrushRole, "brush"}};
}

void LogModel::Append(std::vector<LogText>&& lines) {
    if (lines.empty()) return;
    const int first = rowCount();
    beginInsertRows({}, first, first + static_cast<int>(lines.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(lines.begin()),
                 std::make_move_iterator(lines.end()));
    endInsertRows();
    ++batches_;
}

namespace {
// The sink the logger currently delivers to; only the UI thread changes it.
std::atomic<const void*> activeSink{nullptr};
}  // namespace

LogViewModel::LogViewModel(RuntimeResource* resource, QObject* parent)
    : ViewModelBase(parent),
      logs_(new LogModel(this)),
      copyAll_(new Command(
          [this](const QVariant&) { QGuiApplication::clipboard()->setText(AllText()); }, this)),
      sink_(std::make_shared<Sink>()) {
    if (resource != nullptr)
        copyAllStr_ = new RuntimeResourceString(resource, QStringLiteral("CopyAll"), this);
    sink_->owner = this;
    activeSink = sink_.get();
    Logger::SetOnLog([sink = sink_](const std::string& text) { Deliver(*sink, text); });
}

QString LogViewModel::AllText() const {
    QStringList lines;
    lines.reserve(logs_->rowCount());
    for (int i = 0; i < logs_->rowCount(); ++i) lines << logs_->At(i).Text;
    return lines.join(QLatin1Char('\n'));
}

LogViewModel::~LogViewModel() {
    {
        std::lock_guard guard(sink_->lock);
        sink_->owner = nullptr;
    }
    // A newer log page keeps its callback.
    if (activeSink == sink_.get()) {
        Logger::SetOnLog({});
        activeSink = nullptr;
    }
}

QColor LogViewModel::GetBrush(std::string_view text) {
    if (IsBlank(text)) return DefaultBrush();
    for (const auto& p : kPrefixBrushes)
        if (text.starts_with(p.prefix)) return QColor(p.colour);
    return DefaultBrush();
}

void LogViewModel::LogCallback(const std::string& text) {
    Deliver(*sink_, text);
}

void LogViewModel::Deliver(Sink& sink, const std::string& text) {
    LogText line{QString::fromStdString(text), GetBrush(text)};
    std::lock_guard guard(sink.lock);
    if (sink.owner == nullptr) return;
    sink.pending.push_back(std::move(line));
    // One queued flush per batch: a flood of lines costs the UI thread one insertion per turn of
    // its event loop, not one per line. Posted under the lock, so the owner is still alive; a
    // flush still queued when it goes is dropped with it.
    if (!std::exchange(sink.flushQueued, true))
        QMetaObject::invokeMethod(sink.owner, &LogViewModel::Flush, Qt::QueuedConnection);
}

void LogViewModel::Flush() {
    std::vector<LogText> lines;
    {
        std::lock_guard guard(sink_->lock);
        lines.swap(sink_->pending);
        sink_->flushQueued = false;
    }
    logs_->Append(std::move(lines));
}

}  // namespace veltra::ui
