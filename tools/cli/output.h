#pragma once
// What the command-line tools print: plain lines for people, or one JSON object per line for
// programs (--json), and a live progress line on a terminal.

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace veltra::cli {

class Output {
public:
    explicit Output(bool json);

    bool Json() const { return json_; }
    // A line for people (ignored in JSON mode).
    void Line(const std::string& text);
    // One JSON object on its own line (ignored in plain mode).
    void Event(const nlohmann::json& object);
    // One JSON object written by `write` as it goes, then the line's end (ignored in plain
    // mode): for objects too long to build as one value first.
    void StreamEvent(const std::function<void(std::ostream&)>& write);
    // An error: always on stderr, also as {"event":"error"} in JSON mode.
    void Error(const std::string& message);
    // Replaces the live line on a terminal; elsewhere prints it as a plain line at most every
    // few seconds (or always when `force`).
    void Progress(const std::string& text, bool force = false);
    // Ends a live line so the next output starts on a fresh line.
    void EndProgress();

private:
    bool json_;
    bool terminal_;
    bool liveLine_ = false;
    std::int64_t lastPlain_ = 0;
    std::mutex mutex_;
};

// "1.5 GB", "640 KB", "12 B": sizes for people.
std::string HumanBytes(std::uint64_t bytes);
// "1:02:03" or "4:05"; "--:--" when unknown.
std::string HumanDuration(double seconds);

}  // namespace veltra::cli
