#pragma once
// The launcher's one log. Lines go to the per-run file once it is chosen, to the console before,
// and every message also to at most one subscriber (the log page).

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/format.h"

namespace veltra {

class Logger {
public:
    struct PrefixColor {
        std::string_view prefix;
        int colour;  // standard 16-colour palette index
    };
    // In lookup order: error, warning, information, success.
    static constexpr std::array<PrefixColor, 4> PrefixColors{{
        {"! ", 12},
        {"- ", 14},
        {"~ ", 15},
        {"# ", 10},
    }};

    template <class... Args>
    static void Info(std::string_view message, const Args&... args) {
        Write(std::string("~ ").append(message), {ToText(args)...});
    }
    template <class... Args>
    static void Warn(std::string_view message, const Args&... args) {
        Write(std::string("- ").append(message), {ToText(args)...});
    }
    template <class... Args>
    static void Error(std::string_view message, const Args&... args) {
        Write(std::string("! ").append(message), {ToText(args)...});
    }
    template <class... Args>
    static void Ok(std::string_view message, const Args&... args) {
        Write(std::string("# ").append(message), {ToText(args)...});
    }

    // Writes "! " + the error's message to the file or console (not to the subscriber), then
    // throws the same error.
    template <class E>
    [[noreturn]] static void Exception(const E& error) {
        WriteToFile(std::string("! ").append(error.what()), {});
        throw error;
    }

    // Formatted texts (prefix included) written as lines with one time stamp, one file write and
    // one flush, then each passed to the subscriber.
    static void WriteAll(const std::vector<std::string>& texts);

    // WriteToFile, then the subscriber with the formatted message.
    static void Write(const std::string& message, const std::vector<std::string>& args = {});
    static void WriteToFile(const std::string& message, const std::vector<std::string>& args = {});

    // A new file name: process name without extension, "_", local time as dd-MM-yy_HH-mm-ss,
    // ".log".
    static std::string LogFileName();
    // Chooses the log file: an existing one is deleted so the run starts empty; a missing
    // folder is created with its parents. Throws when either fails.
    static void SetOutputFile(const std::string& path);
    static std::string OutputFile();

    using Callback = std::function<void(const std::string&)>;
    // Replaces the subscriber (an empty callback removes it).
    static void SetOnLog(Callback callback);

    // Texts that must never appear in the log (the access token). Every occurrence in a line is
    // replaced by "***" before it is written anywhere.
    static void AddSecret(std::string secret);

    // The text a line carries: the message formatted with its arguments. With no arguments the
    // message stands as it is; when formatting fails the raw message is kept.
    static std::string FormatMessage(const std::string& message,
                                     const std::vector<std::string>& args);
    // Short local time ("14:05", or "2:05 PM" where the user's culture writes it so).
    static std::string TimeStamp();
};

// Lines from one thread written together: a check logs one line per file, and a write and a
// flush for each of 20,000 lines cost more than the checks themselves. The gathered lines are
// written once `limit` wait, once the first has waited 100 ms (checked when the next comes), on
// `Flush` and when the batch ends. Log directly only after a Flush, so this thread's lines stay
// in order.
class LogBatch {
public:
    explicit LogBatch(std::size_t limit = 256);
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

    template <class... Args>
    void Info(std::string_view message, const Args&... args) {
        Add(Logger::FormatMessage(std::string("~ ").append(message), {ToText(args)...}));
    }
    void Flush();

private:
    static constexpr std::chrono::milliseconds kMaxDelay{100};
    void Add(std::string text);

    std::size_t limit_;
    std::vector<std::string> texts_;
    std::chrono::steady_clock::time_point first_;
};

}  // namespace veltra
