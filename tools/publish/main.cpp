// veltra-publish: the mod team's side of the release format.
//
//   veltra-publish build SRC OUT [--chunk-size BYTES]   index.json and the assets for SRC
//   veltra-publish serve OUT [server options]           serve OUT on 127.0.0.1 as a release
//   veltra-publish check OUT ROOT [--json]              does ROOT match OUT's index?

#include <iostream>
#include <optional>
#include <string>

#include "app/global_exception_handler.h"
#include "app/settings.h"
#include "args.h"
#include "commands.h"
#include "publisher.h"
#include "server_command.h"

namespace {

struct BuildArgs {
    std::string source;
    std::string output;
    std::optional<std::int64_t> chunkSize;
};

int BuildCommand(const BuildArgs& args, const veltra::Settings& settings) {
    veltra::publish::BuildOptions options;
    options.source = args.source;
    options.output = args.output;
    options.chunkSize = args.chunkSize.value_or(settings.chunkSize);
    options.onFile = [](const std::string& path, std::uint64_t bytes) { std::cout << path << "  " << bytes << "\n"; };
    const auto result = veltra::publish::Build(options);
    std::cout << result.index.size() << " files, " << result.bytes << " bytes, " << result.assets
              << " assets in " << options.output << "/assets\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltra;
    GlobalExceptionHandler::InstallTerminateHandler();
    std::optional<std::string> config;
    CLI::App app("The mod team's side of the release format: build, serve and check a release.", "veltra-publish");
    app.require_subcommand(1);
    app.fallthrough();
    args::AddConfig(app, config);

    BuildArgs build;
    auto* buildCommand = app.add_subcommand("build", "write OUT/index.json and OUT/assets/ (the release assets) for the game folder SRC");
    buildCommand->add_option("SRC", build.source, "the game folder")->required();
    buildCommand->add_option("OUT", build.output, "the release folder to write")->required();
    args::AddChunkSize(*buildCommand, build.chunkSize);

    std::string serveFolder;
    ServerCommand serve;
    auto* serveCommand = app.add_subcommand("serve", "serve the release folder OUT on 127.0.0.1 like the hosting service");
    serveCommand->add_option("OUT", serveFolder, "the release folder (as written by build)")->required();
    AddServerOptions(*serveCommand, serve);

    cli::CheckArgs check;
    auto* checkCommand = app.add_subcommand("check", "does the game folder ROOT match the release folder OUT? exit 3 when not");
    checkCommand->add_option("OUT", check.release, "the release folder (as written by build)")->required();
    checkCommand->add_option("ROOT", check.root, "the game folder to check")->required();
    checkCommand->add_flag("--json", check.json, "one JSON object per line, then a summary object");
    args::AddChunkSize(*checkCommand, check.chunkSize);

    if (const auto exit = args::Parse(app, argc, argv)) return *exit;
    try {
        if (serveCommand->parsed()) {
            serve.options.root = serveFolder + "/assets";
            return RunServer(serve, "veltra-publish serve");
        }
        const Settings settings = Settings::Load(config);
        if (checkCommand->parsed()) {
            if (!check.chunkSize) check.chunkSize = settings.chunkSize;
            return cli::CheckCommand(check);
        }
        return BuildCommand(build, settings);
    } catch (const std::exception& e) {
        std::cerr << "veltra-publish: " << e.what() << "\n";
        return 1;
    }
}
