// `veltra saves` and `veltra play`.
#include <algorithm>

#include "app/logger.h"
#include "app/static_globals.h"
#include "commands.h"
#include "launch/launcher_helper.h"
#include "localization/error_text.h"
#include "release/github_manager.h"
#include "release/index_trust.h"
#include "saves/saves.h"

namespace veltra::cli {

int Saves(Context& ctx) {
    const auto saves = saves::ListSaves(StaticGlobals::Locations::SavedGamesDir());
    for (const auto& s : saves) {
        // Listed either way; one the engine cannot be started into says why.
        const std::string why =
            s.Startable ? std::string() : Render({"ErrorSaveNameSplits", {s.Text}});
        ctx.out->Event({{"fileName", s.FileName},
                        {"name", s.Text},
                        {"writeTime", s.WriteTime},
                        {"startable", s.Startable}});
        ctx.out->Line(s.Text + "    " + s.WriteTime + (why.empty() ? "" : "    " + why));
    }
    if (saves.empty())
        ctx.out->Line("No saved games in " + StaticGlobals::Locations::SavedGamesDir());
    return kExitOk;
}

int Play(Context& ctx, const std::optional<std::string>& save, bool force) {
    std::vector<std::string> arguments;
    if (save) {
        // A save is named as `veltra saves` shows it, by its file name, or by its file name
        // without ".sav".
        const auto saves = saves::ListSaves(StaticGlobals::Locations::SavedGamesDir());
        const auto it = std::find_if(saves.begin(), saves.end(), [&](const saves::SaveFile& s) {
            return s.Text == *save || s.FileName == *save || saves::SaveName(s.FileName) == *save;
        });
        if (it == saves.end()) {
            ctx.out->Error("No saved game named '" + *save + "' in " +
                           StaticGlobals::Locations::SavedGamesDir() + " (see `veltra saves`).");
            return kExitError;
        }
        if (!it->Startable) {
            ctx.out->Error(Render({"ErrorSaveNameSplits", {it->Text}}));
            return kExitError;
        }
        arguments = saves::LaunchArguments(it->FileName);
    }
    // A game with missing or outdated files crashes or corrupts saves: it is brought up to
    // date first, unless the player insists.
    if (!force) {
        try {
            const auto [files, bytes] = FilesToDownload(ctx);
            if (files > 0) {
                ctx.out->Event(
                    {{"event", "summary"}, {"started", false}, {"files", files}, {"bytes", bytes}});
                ctx.out->Error(Render(
                    {"PlayNeedsUpdate",
                     {std::to_string(files), HumanSize(static_cast<std::uint64_t>(bytes))}}));
                return kExitIncomplete;
            }
        } catch (const IndexRefusedError&) {
            // The release offered now is not trusted; the installed game was when it was
            // installed, and stays playable.
            ctx.out->Error(Render(ErrorTextFor(std::current_exception())));
        } catch (const ReleaseError& e) {
            // Offline (or the service is down): the installed game is played as it is; the
            // engine is still checked against the release it was installed from.
            if (e.Reason() != ReleaseFailure::Unreachable &&
                e.Reason() != ReleaseFailure::ServerError &&
                e.Reason() != ReleaseFailure::RateLimited)
                throw;
            Logger::Warn("The release could not be read ({0}): the installed game starts as it is.",
                         e.what());
        }
    }
    try {
        LauncherHelper::LaunchGame(arguments, LaunchTarget::Current(ctx.settings.engineRunner),
                                   LaunchOptions{force});
    } catch (const LaunchError& e) {
        // The details (paths, digests) go to the log; the player reads what to do.
        Logger::WriteToFile(std::string("! ") + e.what());
        ctx.out->Error(Render(ErrorTextFor(std::current_exception())));
        return kExitError;
    }
    Logger::Ok("Game started.");
    ctx.out->Event({{"event", "started"}, {"arguments", LauncherHelper::ParameterText(arguments)}});
    ctx.out->Line("Game started.");
    return kExitOk;
}

}  // namespace veltra::cli
