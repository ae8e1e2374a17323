// veltra: the launcher without a window.
//
//   veltra [--root DIR] [--config FILE] [--json] [--chunk-size BYTES] [--retry-for SECONDS]
//          verify [--full] | update [--allow-downgrade] [--limit KIB] | repair |
//          play [--save NAME] [--force] | saves

#include <chrono>
#include <filesystem>
#include <iostream>

#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "app/static_globals.h"
#include "args.h"
#include "commands.h"
#include "localization/error_text.h"
#include "platform/platform.h"
#include "release/retry_policy.h"

namespace {
// The longest `--retry-for`: a day is as good as "keep trying" for a script.
constexpr std::int64_t kMaxRetryFor = 86'400;
}  // namespace

int main(int argc, char** argv) {
    using namespace veltra;
    // Owned here for the whole run: the download registers its chunk store's save with it, so
    // an unhandled failure still keeps the progress.
    GlobalExceptionHandler fatal;
    fatal.Install();
    bool json = false;
    std::optional<std::string> root, save, config;
    bool force = false;
    std::optional<std::int64_t> chunkSize;
    std::string command;

    CLI::App app(
        "The launcher without a window: checks, updates and starts the game in the game root.",
        "veltra");
    app.require_subcommand(1);
    // Options of the launcher are accepted after the command as well ("veltra update --json").
    app.fallthrough();
    app.add_option("--root", root, "the game root (default: the working folder)")->type_name("DIR");
    args::AddConfig(app, config);
    app.add_flag("--json", json, "one JSON object per line, then a summary object");
    bool verbose = false;
    app.add_flag("--verbose", verbose,
                 "list every file that needs downloading (by default the first 20 and a count)");
    args::AddChunkSize(app, chunkSize);
    std::optional<std::chrono::seconds> retryFor;
    app.add_option_function<std::string>(
           "--retry-for",
           [&retryFor](const std::string& text) {
               retryFor = std::chrono::seconds(*args::ParseWholeNumber(text));
           },
           "how long failed requests (no answer, 5xx, 429) are retried before the command gives "
           "up; 0 tries once (default: " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(RetryOptions{}.budget)
                       .count()) +
               ", enough to ride out a minute-long outage)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                const auto value = args::ParseWholeNumber(text);
                if (!value) return "'" + text + "' is not a number of seconds";
                if (*value > kMaxRetryFor)
                    return "'" + text + "' is more than " + std::to_string(kMaxRetryFor) +
                           " seconds (a day)";
                return "";
            },
            ""));
    bool full = false;
    app.add_subcommand(
           "verify",
           "check the game files against the release; exit 3 when some need downloading; Ctrl-C "
           "stops the check (exit 130)")
        ->add_flag("--full", full,
                   "hash every byte of every file with SHA-256 against the release (slower)");
    bool allowDowngrade = false;
    std::optional<std::uint64_t> limit;
    CLI::App* update = app.add_subcommand(
        "update", "verify, then download what is missing or outdated; Ctrl-C stops safely");
    update->add_flag("--allow-downgrade", allowDowngrade,
                     "accept an index older than the one accepted before, or past its expiry date");
    update
        ->add_option("--limit", limit,
                     "download at most KIB KiB/s, all transfers together; 0 is unlimited "
                     "(default: the settings' downloadLimit)")
        ->type_name("KIB")
        ->check(CLI::Range(std::uint64_t{0}, Settings::kMaxDownloadLimit));
    CLI::App* play =
        app.add_subcommand("play", "start the game, or a saved game (see `saves`), detached");
    play->add_option("--save", save, "the saved game's name")->type_name("NAME");
    play->add_flag("--force", force, "start even while files are missing or outdated");
    app.add_subcommand("saves", "list the saved games, newest first");
    app.add_subcommand("repair",
                       "hash every byte of every file against the release, then download only "
                       "what differs; Ctrl-C stops safely")
        ->add_flag("--allow-downgrade", allowDowngrade,
                   "accept an index older than the one accepted before, or past its expiry date");
    if (const auto exit = args::Parse(app, argc, argv)) return *exit;
    command = app.get_subcommands().front()->get_name();

    cli::Output out(json);
    cli::Context ctx;
    ctx.out = &out;
    ctx.chunkSize = chunkSize;
    ctx.allowDowngrade = allowDowngrade;
    ctx.fullCheck = full || command == "repair";
    ctx.limit = limit;
    ctx.verbose = verbose;
    ctx.retryFor = retryFor;
    ctx.fatal = &fatal;
    try {
        // The game root is the working directory, as for the window; every folder follows it.
        if (config)
            config =
                platform::PathToUtf8(std::filesystem::absolute(platform::PathFromUtf8(*config)));
        if (root) {
            const auto info = platform::Stat(*root);
            if (!info.exists || !info.isDirectory) {
                out.Error(Render({"ErrorNoGameFolder", {*root}}));
                return cli::kExitError;
            }
            std::filesystem::current_path(platform::PathFromUtf8(*root));
        }
        ctx.settings = Settings::Load(config);
        Logger::SetOutputFile(StaticGlobals::Locations::LogsDir() + platform::PathSeparator() +
                              Logger::LogFileName());
        // Errors also reach stderr; the log file has every line.
        Logger::SetOnLog([&out](const std::string& line) {
            if (line.starts_with("! ")) out.Error(line.substr(2));
        });
        Logger::Info("Start...");
        if (command == "verify") return cli::Verify(ctx);
        if (command == "update" || command == "repair") return cli::Update(ctx);
        if (command == "play") return cli::Play(ctx, save, force);
        return cli::Saves(ctx);
    } catch (const std::exception& e) {
        // The same sentence as the window's, with what to do next; the log keeps the details.
        const ErrorText text = ErrorTextFor(std::current_exception());
        Logger::WriteToFile(std::string("! ") + e.what());
        out.Error(text.key == "ErrorUnexpected" ? e.what() : Render(text));
        return cli::kExitError;
    }
}
