#include "app/logger.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/static_globals.h"
#include "platform/platform.h"

namespace veltra {
namespace {

struct State {
    std::mutex writeMutex;  // serialises appends so lines from many threads never collide
    // The open log (under writeMutex): opened once, each line one write and a flush, so other
    // programs can read it meanwhile and a crash loses nothing written.
    std::FILE* file = nullptr;
    std::string openPath;
    std::mutex configMutex;
    std::string outputFile;
    std::shared_ptr<const Logger::Callback> onLog;
    std::vector<std::string> secrets;

    void CloseFile() {
        if (file != nullptr) std::fclose(file);
        file = nullptr;
        openPath.clear();
    }
    ~State() { CloseFile(); }
};

State& S() {
    static State state;
    return state;
}

std::string Redact(std::string text) {
    std::vector<std::string> secrets;
    {
        std::lock_guard lock(S().configMutex);
        if (S().secrets.empty()) return text;
        secrets = S().secrets;
    }
    for (const auto& secret : secrets) {
        for (auto pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + 3))
            text.replace(pos, secret.size(), "***");
    }
    return text;
}

std::string TwoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

std::string Logger::FormatMessage(const std::string& message,
                                  const std::vector<std::string>& args) {
    if (args.empty()) return message;
    auto formatted = FormatComposite(message, args);
    return formatted ? *formatted : message;
}

std::string Logger::TimeStamp() {
    const auto t = platform::ToLocalTime(platform::NowUtc());
    if (platform::UserUses12HourClock()) {
        const int h = t.hour % 12 == 0 ? 12 : t.hour % 12;
        return std::to_string(h) + ":" + TwoDigits(t.minute) + (t.hour < 12 ? " AM" : " PM");
    }
    return TwoDigits(t.hour) + ":" + TwoDigits(t.minute);
}

namespace {

// Calls the subscriber with each text; a subscriber's failure must not fail the caller that
// logged.
void Notify(const std::vector<std::string>& texts) {
    std::shared_ptr<const Logger::Callback> callback;
    {
        std::lock_guard lock(S().configMutex);
        callback = S().onLog;
    }
    if (!callback || !*callback) return;
    for (const auto& text : texts) {
        try {
            (*callback)(Redact(text));
        } catch (...) {
            // Dropped like a failed write: the next line still reaches the subscriber.
        }
    }
}

// Writes formatted texts as lines with one time stamp: to the file in one write and one flush,
// or to the console one line at a time.
void WriteTexts(const std::vector<std::string>& texts) {
    try {
        const std::string file = Logger::OutputFile();
        if (!file.empty()) {
            const std::string stamp = Logger::TimeStamp() + " ";
            std::string lines;
            for (const auto& text : texts) lines.append(stamp).append(Redact(text)).append("\r\n");
            std::lock_guard lock(S().writeMutex);
            if (S().openPath != file) {
                S().CloseFile();
                S().file = std::fopen(file.c_str(), "ab");
                if (S().file == nullptr) return;
                S().openPath = file;
            }
            std::fwrite(lines.data(), 1, lines.size(), S().file);
            std::fflush(S().file);
        } else if (platform::IsInteractiveConsole()) {
            // One thread's colour change, line and reset at a time.
            std::lock_guard lock(S().writeMutex);
            for (const auto& text : texts) {
                int colour = -1;
                for (const auto& pc : Logger::PrefixColors) {
                    if (text.starts_with(pc.prefix)) {
                        colour = pc.colour;
                        break;
                    }
                }
                platform::WriteConsoleLine(Logger::TimeStamp() + " " + Redact(text), colour);
            }
        }
    } catch (...) {
        // The log never fails its caller; the lines are lost.
    }
}

}  // namespace

void Logger::Write(const std::string& message, const std::vector<std::string>& args) {
    std::vector<std::string> texts;
    try {
        texts.push_back(FormatMessage(message, args));
    } catch (...) {
        return;  // out of memory: the line is lost
    }
    WriteAll(texts);
}

void Logger::WriteToFile(const std::string& message, const std::vector<std::string>& args) {
    try {
        WriteTexts({FormatMessage(message, args)});
    } catch (...) {
        // The log never fails its caller; the line is lost.
    }
}

void Logger::WriteAll(const std::vector<std::string>& texts) {
    WriteTexts(texts);
    Notify(texts);
}

LogBatch::LogBatch(std::size_t limit) : limit_(limit) {}

LogBatch::~LogBatch() {
    Flush();
}

void LogBatch::Add(std::string text) {
    try {
        const auto now = std::chrono::steady_clock::now();
        if (texts_.empty()) first_ = now;
        texts_.push_back(std::move(text));
        if (texts_.size() >= limit_ || now - first_ >= kMaxDelay) Flush();
    } catch (...) {
        Flush();  // out of memory: what is gathered is written, this line is lost
    }
}

void LogBatch::Flush() {
    if (texts_.empty()) return;
    Logger::WriteAll(texts_);
    texts_.clear();
}

std::string Logger::LogFileName() {
    std::string name = StaticGlobals::Names::ProcessName();
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    const auto t = platform::ToLocalTime(platform::NowUtc());
    return name + "_" + TwoDigits(t.day) + "-" + TwoDigits(t.month) + "-" +
           TwoDigits(t.year % 100) + "_" + TwoDigits(t.hour) + "-" + TwoDigits(t.minute) + "-" +
           TwoDigits(t.second) + ".log";
}

void Logger::SetOutputFile(const std::string& path) {
    {
        std::lock_guard lock(S().configMutex);
        S().outputFile = path;
    }
    {
        // The old file is let go before the new one (perhaps the same path) is deleted.
        std::lock_guard lock(S().writeMutex);
        S().CloseFile();
    }
    if (platform::Stat(path).exists) {
        try {
            platform::SetNormalAttributes(path);
            platform::RemoveFile(path);
        } catch (const platform::OsError&) {
            // Another launcher started in the same second and still writes to it (Windows keeps
            // an open file): this run takes the next free name, NAME_2.log and so on.
            auto dot = path.rfind('.');
            if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
                dot = path.size();
            std::string other;
            for (int n = 2; other.empty() || platform::Stat(other).exists; ++n)
                other = path.substr(0, dot) + "_" + std::to_string(n) + path.substr(dot);
            std::lock_guard lock(S().configMutex);
            S().outputFile = other;
        }
    } else if (const auto sep = path.find_last_of(platform::PathSeparator() == '/' ? "/" : "/\\");
               sep != std::string::npos && sep > 0) {
        // Windows takes either separator, and paths often mix them.
        const std::string folder = path.substr(0, sep);
        if (!platform::Stat(folder).exists) platform::CreateDirectories(folder);
    }
}

std::string Logger::OutputFile() {
    std::lock_guard lock(S().configMutex);
    return S().outputFile;
}

void Logger::SetOnLog(Callback callback) {
    auto shared = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    std::lock_guard lock(S().configMutex);
    S().onLog = std::move(shared);
}

void Logger::AddSecret(std::string secret) {
    if (secret.empty()) return;
    std::lock_guard lock(S().configMutex);
    for (const auto& s : S().secrets)
        if (s == secret) return;
    S().secrets.push_back(std::move(secret));
}

}  // namespace veltra
