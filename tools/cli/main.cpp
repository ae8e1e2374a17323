// veltra: the launcher without a window.
//
//   veltra [--root DIR] [--config FILE] [--json] verify | update | play [--save NAME] | saves

#include <filesystem>
#include <iostream>

#include "app/global_exception_handler.h"
#include "app/logger.h"
#include "app/static_globals.h"
#include "commands.h"
#include "platform/platform.h"

namespace {

constexpr const char* kUsage =
    "usage: veltra [--root DIR] [--config FILE] [--json] COMMAND\n"
    "  verify             check the game files against the release; exit 3 when some need downloading\n"
    "  update             verify, then download what is missing or outdated; Ctrl-C stops safely\n"
    "  play [--save NAME] start the game, or a saved game (see `saves`)\n"
    "  saves              list the saved games, newest first\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace veltra;
    GlobalExceptionHandler::InstallTerminateHandler();
    std::vector<std::string> args(argv + 1, argv + argc);
    bool json = false;
    std::optional<std::string> root, save, command;
    std::optional<std::int64_t> chunkSize;
    std::optional<std::string> config;
    try {
        config = TakeConfigOption(args);
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
                return args[++i];
            };
            if (a == "--json") json = true;
            else if (a == "--root") root = value();
            else if (a == "--save") save = value();
            // For test and demo releases published with a small chunk size.
            else if (a == "--chunk-size") chunkSize = cli::ParseChunkSize(value());
            else if (a == "--help" || a == "-h") {
                std::cout << kUsage;
                return cli::kExitOk;
            } else if (!command && !a.starts_with("-")) command = a;
            else throw std::invalid_argument("unexpected argument " + a);
        }
        if (!command) throw std::invalid_argument("no command given");
        if (*command != "verify" && *command != "update" && *command != "play" && *command != "saves")
            throw std::invalid_argument("unknown command " + *command);
        if (save && *command != "play") throw std::invalid_argument("--save goes with play");
    } catch (const std::exception& e) {
        std::cerr << "veltra: " << e.what() << "\n" << kUsage;
        return cli::kExitUsage;
    }

    cli::Output out(json);
    cli::Context ctx;
    ctx.out = &out;
    ctx.chunkSize = chunkSize;
    try {
        // The game root is the working directory, as for the window; every folder follows it.
        if (config) config = platform::PathToUtf8(std::filesystem::absolute(platform::PathFromUtf8(*config)));
        if (root) std::filesystem::current_path(platform::PathFromUtf8(*root));
        ctx.settings = Settings::Load(config);
        Logger::SetOutputFile(StaticGlobals::Locations::LogsDir() + platform::PathSeparator() + Logger::LogFileName());
        // Errors also reach stderr; the log file has every line.
        Logger::SetOnLog([&out](const std::string& line) {
            if (line.starts_with("! ")) out.Error(line.substr(2));
        });
        Logger::Info("Start...");
        if (*command == "verify") return cli::Verify(ctx);
        if (*command == "update") return cli::Update(ctx);
        if (*command == "play") return cli::Play(ctx, save);
        return cli::Saves(ctx);
    } catch (const std::exception& e) {
        out.Error(e.what());
        return cli::kExitError;
    }
}
