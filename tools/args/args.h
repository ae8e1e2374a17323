#pragma once
// Command-line parsing shared by every tool: CLI11 apps, byte-count values with clear errors,
// and one way to end on help (exit 0) or on a usage error (exit 2).

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltra::args {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;

// A plain whole number ("123"); nullopt for anything else (signs, blanks, suffixes, overflow).
std::optional<std::int64_t> ParseWholeNumber(std::string_view text);

// Why `text` is not a byte count of at least `minimum` ("'abc' is not a number of bytes"), or ""
// when it is one.
std::string BytesError(const std::string& text, std::int64_t minimum);

// Adds "--NAME BYTES": a whole number of at least `minimum` bytes, stored in `target` when given.
CLI::Option* AddBytes(CLI::App& app, const std::string& name, std::optional<std::int64_t>& target,
                      std::int64_t minimum, const std::string& description);

// Adds "--chunk-size BYTES": at least one digest window, for test and demo releases.
CLI::Option* AddChunkSize(CLI::App& app, std::optional<std::int64_t>& target);

// Adds "--config FILE" (the settings file, instead of the default locations).
CLI::Option* AddConfig(CLI::App& app, std::optional<std::string>& target);

// A "A:B" pair of whole numbers (such as "3:503"); nullopt when `text` is not one.
std::optional<std::pair<std::int64_t, std::int64_t>> ParsePair(std::string_view text);

// A validator for ParsePair, named `shape` in the help ("N:STATUS").
CLI::Validator Pair(const std::string& shape);

// Parses the command line. Returns the exit code when the program should end now: help shown on
// stdout (0), or a usage error on stderr as "PROGRAM: MESSAGE" with a hint (2).
std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv);

}  // namespace veltra::args
