// veltra-release-server: serves a release folder on 127.0.0.1 the way the hosting service would.
//
//   veltra-release-server --root FOLDER [--port N] [--repository owner/name] [--storage-port]
//       [--created-at 2024-05-01T10:00:00Z] [--fail-next N:STATUS] [--drop-after BYTES]
//       [--stall-after BYTES:MS] [--ignore-ranges] [--refuse-head] [--private]
//       [--omit-accept-ranges]
//       [--omit-length]
//       [--throttle BYTES_PER_SECOND] [--exhaust SECONDS] [--reset-format
//       epoch|iso|rfc1123|omitted|garbage]
//
// Runs until Ctrl-C or a termination request; faults can also be changed while it runs with
// POST /__control.

#include "args.h"
#include "server_command.h"

int main(int argc, char** argv) {
    veltra::ServerCommand command;
    CLI::App app(
        "Serves a release folder on 127.0.0.1 the way the hosting service would (tests and demos).",
        "veltra-release-server");
    app.add_option("--root", command.options.root,
                   "the release folder: index.json and the asset files")
        ->type_name("FOLDER")
        ->required();
    veltra::AddServerOptions(app, command);
    if (const auto exit = veltra::args::Parse(app, argc, argv)) return *exit;
    return veltra::RunServer(command, app.get_name());
}
