// veltra-publish: the mod team's side of the release format.
//
//   veltra-publish build SRC OUT [--chunk-size BYTES]   index.json and the assets for SRC
//   veltra-publish serve OUT [server options]           serve OUT on 127.0.0.1 as a release
//   veltra-publish check OUT ROOT                       does ROOT match OUT's index?

#include <iostream>
#include <string>
#include <vector>

#include "app/global_exception_handler.h"
#include "publisher.h"
#include "server_command.h"
#include "commands.h"

namespace {

constexpr const char* kUsage =
    "usage: veltra-publish build SRC OUT [--chunk-size BYTES]\n"
    "       veltra-publish serve OUT [server options]\n"
    "       veltra-publish check OUT ROOT [--json]\n";

int BuildCommand(const std::vector<std::string>& args) {
    veltra::publish::BuildOptions options;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--chunk-size" && i + 1 < args.size()) {
            options.chunkSize = std::stoll(args[++i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2) {
        std::cerr << kUsage;
        return 2;
    }
    options.source = positional[0];
    options.output = positional[1];
    options.onFile = [](const std::string& path, std::uint64_t bytes) { std::cout << path << "  " << bytes << "\n"; };
    const auto result = veltra::publish::Build(options);
    std::cout << result.index.size() << " files, " << result.bytes << " bytes, " << result.assets
              << " assets in " << options.output << "/assets\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    veltra::GlobalExceptionHandler::InstallTerminateHandler();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    try {
        if (command == "build") return BuildCommand(args);
        if (command == "serve") {
            if (args.empty()) {
                std::cerr << kUsage;
                return 2;
            }
            const std::string root = args.front() + "/assets";
            args.erase(args.begin());
            return veltra::RunReleaseServerCommand(args, root, "veltra-publish serve");
        }
        if (command == "check") return veltra::cli::CheckCommand(args);
    } catch (const std::exception& e) {
        std::cerr << "veltra-publish: " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return 2;
}
