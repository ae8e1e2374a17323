#pragma once
// The command line of the local release server, shared by veltra-release-server and
// veltra-publish serve.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "release_server.h"

namespace veltra {

struct ServerCommand {
    ReleaseServerOptions options;
    // Faults applied once the server runs, in command-line order.
    std::vector<std::function<void(ReleaseServer&)>> faults;
};

// Adds the server's options (port, repository, faults; not the release folder) to `app`.
void AddServerOptions(CLI::App& app, ServerCommand& command);

// Serves until a stop request and returns the process exit code; `program` names errors.
int RunServer(const ServerCommand& command, const std::string& program);

}  // namespace veltra
