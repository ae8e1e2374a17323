/*
 * Builds the command-line pieces the tools share on top of CLI11. ParseWholeNumber is the one
 * number reader behind BytesError, ParsePair and the validators, so an option's check and its
 * stored value always agree. AddBytes registers a string option whose validator CLI11 runs before
 * the callback, so the callback only parses text already accepted. Parse turns help and parse
 * errors into an exit code.
 */
#include "args.h"

#include <charconv>
#include <iostream>

#include "download/constants.h"

namespace veltra::args {

std::optional<std::int64_t> ParseWholeNumber(std::string_view text) {
    // The leading-digit test rejects a sign or blank first. from_chars then stops at the first
    // non-digit, so "12k" leaves end short and fails, and a value beyond int64 fails with
    // result_out_of_range.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string BytesError(const std::string& text, std::int64_t minimum) {
    const auto value = ParseWholeNumber(text);
    if (!value) return "'" + text + "' is not a number of bytes";
    if (*value < minimum)
        return "'" + text + "' is less than " + std::to_string(minimum) + " bytes";
    // CLI11 reads an empty message as a passing check.
    return "";
}

CLI::Option* AddBytes(CLI::App& app, const std::string& name, std::optional<std::int64_t>& target,
                      std::int64_t minimum, const std::string& description) {
    // `target` is captured by reference and must outlive parsing. With a minimum of 1024, "512"
    // fails the check, so the callback never runs and `target` stays unset.
    return app
        .add_option_function<std::string>(
            name, [&target](const std::string& text) { target = ParseWholeNumber(text); },
            description)
        ->type_name("BYTES")
        ->check(
            CLI::Validator([minimum](std::string& text) { return BytesError(text, minimum); }, ""));
}

CLI::Option* AddChunkSize(CLI::App& app, std::optional<std::int64_t>& target) {
    return AddBytes(app, "--chunk-size", target, download::kChunkWindow,
                    "part size of large files, for small test and demo releases only "
                    "(default: the settings' chunkSize, 2000000000)");
}

CLI::Option* AddConfig(CLI::App& app, std::optional<std::string>& target) {
    return app
        .add_option_function<std::string>(
            "--config", [&target](const std::string& file) { target = file; },
            "settings file (default: veltra-launcher.json in the working folder, then beside the "
            "program)")
        ->type_name("FILE");
}

std::optional<std::pair<std::int64_t, std::int64_t>> ParsePair(std::string_view text) {
    // The split is at the first colon. "3:503" gives {3, 503}, while "3:5:0" and ":5" fail because
    // one side is not a whole number.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto first = ParseWholeNumber(text.substr(0, colon));
    const auto second = ParseWholeNumber(text.substr(colon + 1));
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

CLI::Validator Pair(const std::string& shape) {
    return CLI::Validator(
        [shape](std::string& text) {
            return ParsePair(text) ? std::string() : "'" + text + "' is not of the form " + shape;
        },
        "");
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv) {
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return kExitOk;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << "\nRun `" << app.get_name()
                  << " --help` for the usage.\n";
        return kExitUsage;
    }
}

}  // namespace veltra::args
