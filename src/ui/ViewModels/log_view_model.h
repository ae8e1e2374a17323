#pragma once
// The log page: every line the logger passes on from now, coloured by its level prefix.
// Lines arrive on any thread; they are handed to the UI thread in batches, in the order logged.

#include <QAbstractListModel>
#include <QColor>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ViewModels/command.h"
#include "ViewModels/runtime_resource.h"
#include "ViewModels/view_model_base.h"

namespace veltra::ui {

struct LogText {
    QString Text;
    QColor Brush;
};

// The shown lines; appended to on the UI thread only, never trimmed.
class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TextRole = Qt::UserRole + 1, BrushRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const LogText& At(int row) const { return rows_[static_cast<std::size_t>(row)]; }
    void Append(std::vector<LogText>&& lines);
    // How many row insertions the view has seen (one per batch).
    int InsertBatches() const noexcept { return batches_; }

private:
    std::vector<LogText> rows_;
    int batches_ = 0;
};

class LogViewModel : public ViewModelBase {
    Q_OBJECT
    Q_PROPERTY(veltra::ui::LogModel* Logs READ Logs CONSTANT)
    Q_PROPERTY(veltra::ui::Command* CopyAllCommand READ CopyAllCommand CONSTANT)
    Q_PROPERTY(veltra::ui::RuntimeResourceString* CopyAllStr READ CopyAllStr CONSTANT)
public:
    // Must be created on the UI thread; takes over the logger's callback. `resource` words the
    // page's button (none: no caption).
    explicit LogViewModel(RuntimeResource* resource = nullptr, QObject* parent = nullptr);
    ~LogViewModel() override;

    LogModel* Logs() const { return logs_; }
    // Puts every line shown, one per line, on the clipboard.
    Command* CopyAllCommand() const { return copyAll_; }
    RuntimeResourceString* CopyAllStr() const { return copyAllStr_; }
    // Every line shown, joined by line breaks.
    QString AllText() const;

    // Called by the logger on the thread that logged.
    void LogCallback(const std::string& text);
    static QColor GetBrush(std::string_view text);
    static QColor DefaultBrush() { return QColor(0xFF, 0xFF, 0xFF); }

private:
    // What the logger's callback holds: it may still run on a worker thread while this view
    // model goes away, so it reaches the view model only under the lock and only while alive.
    struct Sink {
        std::mutex lock;
        std::vector<LogText> pending;
        bool flushQueued = false;
        LogViewModel* owner = nullptr;
    };
    static void Deliver(Sink& sink, const std::string& text);
    void Flush();

    LogModel* logs_;
    Command* copyAll_;
    RuntimeResourceString* copyAllStr_ = nullptr;
    std::shared_ptr<Sink> sink_;
};

}  // namespace veltra::ui
