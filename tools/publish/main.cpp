// veltra-publish: the mod team's side of the release format.
//
//   veltra-publish build SRC OUT [--previous OLD | --previous-live [--repository owner/name]]
//                    [--chunk-size BYTES]                   index.json and the assets
//                    [--sign KEYFILE] [--index-version N] [--expires DATE]
//   veltra-publish keygen KEYFILE                       a signing key: KEYFILE and KEYFILE.pub
//   veltra-publish serve OUT [server options]           serve OUT on 127.0.0.1 as a release
//   veltra-publish check OUT ROOT [--json]              does ROOT match OUT's index?
//   veltra-publish upload OUT [--repository owner/name] put OUT on the service as the release OBT

#include <iostream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "app/global_exception_handler.h"
#include "app/settings.h"
#include "args.h"
#include "check.h"
#include "output.h"
#include "platform/platform.h"
#include "publisher.h"
#include "release/http_client.h"
#include "release/json_conventions.h"
#include "uploader.h"

namespace {

// Values for `build` as parsed. An empty previous means no previous folder, and an unset chunkSize
// falls back to the settings' chunk size in BuildCommand.
struct BuildArgs {
    std::string source;
    std::string output;
    std::optional<std::int64_t> chunkSize;
    std::string previous;
    bool previousLive = false;
    std::string repository;
    std::optional<std::string> signKey;
    std::optional<std::int64_t> version;
    std::optional<std::string> expires;
};

// The switch has no default, so the trailing return also covers values outside the three listed.
const char* ChangeName(veltra::publish::FileChange change) {
    switch (change) {
        case veltra::publish::FileChange::New:
            return "new";
        case veltra::publish::FileChange::Changed:
            return "changed";
        case veltra::publish::FileChange::Unchanged:
            return "unchanged";
    }
    return "new";
}

// Picks the noun by count: "1 file", "0 files", "2 files".
std::string Count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The change list against the previous release and what a player of it downloads.
void PrintChanges(const veltra::publish::BuildResult& result) {
    using veltra::publish::FileChange;
    // Per change kind, a count and a byte total. std::map default-constructs missing entries, so a
    // kind never seen reads later as 0 files and 0 bytes.
    std::map<FileChange, std::pair<std::size_t, std::uint64_t>> totals;
    for (const auto& f : result.files) {
        // Unchanged files are counted in the totals but not listed one by one.
        if (f.change != FileChange::Unchanged)
            std::cout << "  " << ChangeName(f.change) << "  " << f.path << "  "
                      << veltra::cli::HumanBytes(f.bytes) << "\n";
        totals[f.change].first += 1;
        totals[f.change].second += f.bytes;
    }
    std::uint64_t removedBytes = 0;
    for (const auto& f : result.removed) {
        std::cout << "  removed  " << f.path << "  " << veltra::cli::HumanBytes(f.bytes) << "\n";
        removedBytes += f.bytes;
    }
    for (const auto change : {FileChange::New, FileChange::Changed, FileChange::Unchanged}) {
        const auto [n, bytes] = totals[change];
        std::cout << ChangeName(change) << ": " << Count(n, "file", "files") << ", "
                  << veltra::cli::HumanBytes(bytes) << "\n";
    }
    std::cout << "removed: " << Count(result.removed.size(), "file", "files") << ", "
              << veltra::cli::HumanBytes(removedBytes) << "\n";
    // Only new and changed files cost a player a download; removed files cost nothing. For
    // example, 2 new files totalling 1.0 MB and 3 changed totalling 2.0 MB print "5 files, 3.0
    // MB".
    const auto& changed = totals[FileChange::New];
    const auto& updated = totals[FileChange::Changed];
    std::cout << "A player with the previous release downloads "
              << Count(changed.first + updated.first, "file", "files") << ", "
              << veltra::cli::HumanBytes(changed.second + updated.second) << ".\n";
}

// Turns the arguments into BuildOptions, reading the live release and the signing key before Build
// writes anything, then prints a summary. A PublishError from a bad --expires reaches main's catch
// and exits 1.
int BuildCommand(const BuildArgs& args, const veltra::Settings& settings) {
    veltra::publish::BuildOptions options;
    options.source = args.source;
    options.output = args.output;
    options.chunkSize = args.chunkSize.value_or(settings.chunkSize);
    options.previous = args.previous;
    options.version = args.version;
    if (args.expires) {
        veltra::platform::FileTime at = 0;
        // A date that does not parse stops the build before any output is written.
        if (!veltra::json::ParseIso8601(*args.expires, at))
            throw veltra::publish::PublishError(
                "--expires: '" + *args.expires +
                "' is not an ISO 8601 date such as 2027-06-30T00:00:00Z.");
        options.expires = at;
    }
    // The live release is read with the same service settings as upload, and one of three cases is
    // reported: no release yet, a release without index.json, or assets to compare with.
    if (args.previousLive) {
        veltra::publish::UploadOptions live;
        live.apiBaseUrl = settings.apiBaseUrl;
        // An empty --repository falls back to the settings' repository.
        live.repository = args.repository.empty() ? settings.repository : args.repository;
        live.token = settings.accessToken;
        live.onLine = [](const std::string& line) { std::cout << line << std::endl; };
        options.live = veltra::publish::ReadLiveRelease(live);
        if (!options.live->exists)
            std::cout << live.repository << " has no release " << live.tag
                      << " yet: every file is new.\n";
        else if (options.live->indexText.empty())
            std::cout << "The release " << live.tag << " of " << live.repository
                      << " has no index.json: every file is new.\n";
        else
            std::cout << "Comparing with the live release " << live.tag << " of " << live.repository
                      << " (" << Count(options.live->assets.size(), "asset", "assets") << ").\n";
    }
    // Read before anything is written, so a bad key file leaves the output as it was.
    if (args.signKey) options.signingKey = veltra::publish::ReadSecretKey(*args.signKey);
    // Each written file is reported with its raw byte count, not the human-readable form.
    options.onFile = [](const std::string& path, std::uint64_t bytes) {
        std::cout << path << "  " << bytes << "\n";
    };
    const auto result = veltra::publish::Build(options);
    std::cout << Count(result.index.size(), "file", "files") << ", " << result.bytes << " bytes, "
              << Count(result.assets, "asset", "assets") << " in " << options.output
              << "/assets (index version " << result.version
              << (options.signingKey.empty() ? ", unsigned" : ", signed") << ")\n";
    // The change list is shown only when there was a previous release to compare with.
    if (!args.previous.empty() || args.previousLive) PrintChanges(result);
    return 0;
}

struct UploadArgs {
    std::string folder;
    std::string repository;
};

int UploadCommand(const UploadArgs& args, const veltra::Settings& settings) {
    using namespace veltra;
    // Ctrl-C stops between blocks; what is uploaded stays, and the next run goes on from there.
    std::stop_source stop;
    // The stop_source is captured by copy; copies share one stop state, so a request here is seen
    // through options.stop. The lambda is mutable because request_stop is not const.
    platform::OnStopRequest([stop]() mutable { stop.request_stop(); });
    publish::UploadOptions options;
    options.folder = args.folder;
    options.apiBaseUrl = settings.apiBaseUrl;
    options.repository = args.repository.empty() ? settings.repository : args.repository;
    options.token = settings.accessToken;
    options.stop = stop.get_token();
    options.onLine = [](const std::string& line) { std::cout << line << std::endl; };
    int shown = -1;
    // Prints only when the percentage enters a new 5% band. A total of 0 counts as 100%, which
    // also avoids dividing by zero. Since -1 / 5 truncates to 0, nothing prints below 5%. After
    // that, 37% prints and 38–39% are skipped until 40%.
    options.onProgress = [&shown](std::uint64_t done, std::uint64_t total) {
        const int percent = total == 0 ? 100 : static_cast<int>(100 * done / total);
        if (percent / 5 == shown / 5) return;
        shown = percent;
        std::cout << "  " << percent << "%  " << cli::HumanBytes(done) << " / "
                  << cli::HumanBytes(total) << std::endl;
    };
    try {
        const auto result = publish::Upload(options);
        std::cout << (result.createdRelease ? "Created the release. " : "")
                  << Count(result.uploaded, "asset", "assets") << " uploaded ("
                  << cli::HumanBytes(result.bytes) << "), " << result.unchanged << " unchanged, "
                  << result.deleted << " deleted. The release " << options.tag << " of "
                  << options.repository << " is up to date." << std::endl;
        return 0;
    } catch (const HttpError& e) {
        if (!stop.stop_requested()) throw;
        std::cout << "Stopped. Run the same upload again to go on." << std::endl;
        return 3;
    }
}

}  // namespace

// WriteKeyPair returns the public key text, which is printed as a ready settings entry.
int KeygenCommand(const std::string& keyFile) {
    const std::string publicKey = veltra::publish::WriteKeyPair(keyFile);
    std::cout << "Secret key: " << keyFile << " (keep it private; sign with `build --sign "
              << keyFile << "`)\n"
              << "Public key: " << keyFile << ".pub; pin it in the players' settings:\n"
              << "  \"indexPublicKeys\": [\"" << publicKey << "\"]\n";
    return 0;
}

int main(int argc, char** argv) {
    using namespace veltra;
    // Installed before anything else so the handler is in place for the whole run.
    GlobalExceptionHandler::InstallTerminateHandler();
    std::optional<std::string> config;
    CLI::App app("The mod team's side of the release format: build, serve and check a release.",
                 "veltra-publish");
    // Exactly one subcommand must be given.
    app.require_subcommand(1);
    // Options of the top-level app, such as the config option, are still accepted after the
    // subcommand name.
    app.fallthrough();
    args::AddConfig(app, config);

    BuildArgs build;
    auto* buildCommand = app.add_subcommand(
        "build",
        "write OUT/index.json and OUT/assets/ (the release assets) for the game folder SRC");
    buildCommand->add_option("SRC", build.source, "the game folder")->required();
    buildCommand->add_option("OUT", build.output, "the release folder to write")->required();
    args::AddChunkSize(*buildCommand, build.chunkSize);
    buildCommand
        ->add_option("--previous", build.previous,
                     "the previous release folder: unchanged files keep its asset names and bytes, "
                     "so players "
                     "download only what changed")
        ->type_name("OLD");
    // --previous and --previous-live cannot be given together.
    auto* previousLive =
        buildCommand
            ->add_flag("--previous-live", build.previousLive,
                       "the previous release is the live one on the service (the release OBT of "
                       "--repository): unchanged files keep its asset names, so upload leaves "
                       "them alone")
            ->excludes("--previous");
    // --repository is accepted only together with --previous-live.
    buildCommand
        ->add_option("--repository", build.repository,
                     "owner/name for --previous-live (default: the settings' repository)")
        ->needs(previousLive);
    buildCommand
        ->add_option("--sign", build.signKey,
                     "sign index.json with this key file (writes index.json.sig)")
        ->type_name("KEYFILE");
    buildCommand
        ->add_option("--index-version", build.version,
                     "the index's version (default: the build time in seconds)")
        ->type_name("N")
        ->check(CLI::NonNegativeNumber);
    buildCommand
        ->add_option("--expires", build.expires,
                     "players refuse the index after this date (ISO 8601)")
        ->type_name("DATE");

    std::string keyFile;
    auto* keygenCommand = app.add_subcommand(
        "keygen", "write a new index signing key to KEYFILE and its public key to KEYFILE.pub");
    keygenCommand->add_option("KEYFILE", keyFile, "the secret key file to create")->required();

#ifdef VELTRA_WITH_RELEASE_SERVER
    // serve runs the local release server, which only the Linux build carries.
    std::string serveFolder;
    auto* serveCommand = app.add_subcommand("serve",
                                            "serve the release folder OUT on 127.0.0.1 like the "
                                            "hosting service; the options after OUT are "
                                            "veltra-release-server's (see its --help)");
    serveCommand->add_option("OUT", serveFolder, "the release folder (as written by build)")
        ->required();
    // Everything after OUT goes to the server as it is.
    serveCommand->prefix_command();
    serveCommand->fallthrough(false);
#endif

    publish::CheckArgs check;
    auto* checkCommand = app.add_subcommand(
        "check", "does the game folder ROOT match the release folder OUT? exit 3 when not");
    checkCommand->add_option("OUT", check.release, "the release folder (as written by build)")
        ->required();
    checkCommand->add_option("ROOT", check.root, "the game folder to check")->required();
    checkCommand->add_flag("--json", check.json, "one JSON object per line, then a summary object");
    args::AddChunkSize(*checkCommand, check.chunkSize);

    UploadArgs upload;
    auto* uploadCommand = app.add_subcommand(
        "upload",
        "put the release folder OUT on the service as the release OBT: changed assets first, then "
        "the "
        "index, then deleting what no index names; unchanged assets are never touched");
    uploadCommand->add_option("OUT", upload.folder, "the release folder (as written by build)")
        ->required();
    uploadCommand->add_option("--repository", upload.repository,
                              "owner/name (default: the settings' repository)");

    // A set value means parsing ended the run (help or a usage error) with that exit code.
    if (const auto exit = args::Parse(app, argc, argv)) return *exit;
    try {
        // keygen is handled before Settings::Load, so it runs without a configuration.
        if (keygenCommand->parsed()) return KeygenCommand(keyFile);
#ifdef VELTRA_WITH_RELEASE_SERVER
        if (serveCommand->parsed()) {
            // The local server is a test and demo program of its own, never part of this tool:
            // the one beside this program serves the folder.
            const auto self = platform::PathFromUtf8(platform::ExecutablePath());
            // The server binary is looked for beside this executable with the same extension, for
            // example ".exe" on Windows and none on Linux.
            const auto server =
                self.parent_path() / platform::PathFromUtf8("veltra-release-server" +
                                                            platform::PathToUtf8(self.extension()));
            // The server's root is OUT's assets folder, followed by the extra arguments in the
            // order given.
            std::vector<std::string> serverArgs{"--root", serveFolder + "/assets"};
            for (const auto& extra : serveCommand->remaining()) serverArgs.push_back(extra);
            // Hands the run to the server in place of this process.
            platform::ReplaceProcess(platform::PathToUtf8(server), serverArgs);
        }
#endif
        // Settings are loaded for upload, check and build alike; a load failure reaches the catch
        // below and exits 1.
        const Settings settings = Settings::Load(config);
        if (uploadCommand->parsed()) return UploadCommand(upload, settings);
        if (checkCommand->parsed()) return publish::CheckCommand(check);
        // Build is the remaining case, since exactly one subcommand was required.
        return BuildCommand(build, settings);
    } catch (const std::exception& e) {
        // Any std::exception ends the run with the tool's name as a prefix on stderr and exit code
        // 1.
        std::cerr << "veltra-publish: " << e.what() << "\n";
        return 1;
    }
}
