/*
 * Routes all tool output through one object whose mode is fixed at construction. In plain mode
 * Line and Progress write to stdout and Event and StreamEvent do nothing; JSON mode is the
 * reverse. Line, Event, StreamEvent, Progress and EndProgress share one mutex, so lines from
 * several threads do not interleave. On an interactive console Progress overwrites one live line
 * in place, tracked by liveLine_, and Line or EndProgress closes it first. Elsewhere progress
 * becomes throttled plain lines.
 */
#include "output.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "platform/platform.h"

namespace veltra::cli {

// The live-line mode is used only for plain output to an interactive console, never under JSON.
Output::Output(bool json) : json_(json), terminal_(!json && platform::IsInteractiveConsole()) {}

void Output::Line(const std::string& text) {
    if (json_) return;
    std::lock_guard lock(mutex_);
    if (liveLine_) {
        // A carriage return plus the ANSI erase-to-end-of-line sequence wipes the live progress
        // text, so the line is printed over it.
        std::cout << "\r\x1b[K";
        liveLine_ = false;
    }
    std::cout << text << "\n" << std::flush;
}

void Output::Event(const nlohmann::json& object) {
    if (!json_) return;
    std::lock_guard lock(mutex_);
    // Compact dump keeps each object on one line, and invalid UTF-8 is replaced instead of
    // throwing.
    std::cout << object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n"
              << std::flush;
}

void Output::StreamEvent(const std::function<void(std::ostream&)>& write) {
    if (!json_) return;
    std::lock_guard lock(mutex_);
    write(std::cout);
    std::cout << "\n" << std::flush;
}

void Output::Error(const std::string& message) {
    EndProgress();
    std::cerr << message << "\n" << std::flush;
    Event({{"event", "error"}, {"message", message}});
}

void Output::Progress(const std::string& text, bool force) {
    if (json_) return;
    std::lock_guard lock(mutex_);
    if (terminal_) {
        std::cout << "\r\x1b[K" << text << std::flush;
        liveLine_ = true;
        return;
    }
    const std::int64_t now = platform::NowUtc() / platform::kTicksPerSecond;
    // Non-terminal output prints a progress line only if at least 5 whole seconds passed since the
    // last one printed.
    if (!force && now - lastPlain_ < 5) return;
    lastPlain_ = now;
    std::cout << text << "\n" << std::flush;
}

void Output::EndProgress() {
    std::lock_guard lock(mutex_);
    if (liveLine_) {
        std::cout << "\n" << std::flush;
        liveLine_ = false;
    }
}

std::string HumanBytes(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    // Divides by 1024 up to TB at most, so 1536 gives "1.5 KB" and 5 PB stays in TB.
    while (v >= 1024 && unit < 4) {
        v /= 1024;
        ++unit;
    }
    char buf[32];
    // Plain bytes print without decimals, for example "12 B".
    std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[unit]);
    return buf;
}

std::string HumanDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 360000) return "--:--";
    // Rounds to whole seconds, so 3723.4 gives "1:02:03" and 245 gives "4:05". Anything above 100
    // hours shows "--:--".
    const auto s = static_cast<long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

}  // namespace veltra::cli
