/*
 * Maps a caught exception to a string-table key plus its arguments, and renders such keys in the
 * display language. ErrorTextFor rethrows the exception_ptr and sorts it first by type, then by
 * reason code, into keys whose arguments are hosts, paths, dates or versions. Anything it cannot
 * classify falls to ErrorUnexpected, with the message trimmed by Inner. Render looks the key up
 * later through Resources::GetString and fills in the arguments, so the same ErrorText can be
 * rendered again after the language changes.
 */
#include "localization/error_text.h"

#include <cstdio>
#include <span>

#include "app/format.h"
#include "download/folder_lock.h"
#include "launch/launcher_helper.h"
#include "localization/string_table.h"
#include "platform/platform.h"
#include "release/github_manager.h"
#include "release/index_trust.h"
#include "saves/saves.h"

namespace veltra {
namespace {

// A message that goes inside a sentence of the table: its own closing full stop would double.
std::string Inner(std::string message) {
    while (!message.empty() && (message.back() == '.' || message.back() == ' ')) message.pop_back();
    // All trailing dots and spaces go, not just one: "Failed...  " ends as "Failed", and a message
    // made of nothing else comes back empty.
    return message;
}

}  // namespace

// Rethrowing is how the exception's type is recovered from the exception_ptr, so `error` must hold
// an exception. The catch clauses are tried in order, which keeps the specific types above
// std::exception and the catch-all.
ErrorText ErrorTextFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const ReleaseError& e) {
        switch (e.Reason()) {
            case ReleaseFailure::NotConfigured:
                return {"ErrorNotConfigured", {}};
            case ReleaseFailure::NotFound:
                return {"ErrorNotFound", {e.Host()}};
            case ReleaseFailure::TokenRefused:
                return {"ErrorTokenRefused", {e.Host()}};
            case ReleaseFailure::RateLimited:
                // The reset time is optional. Without it, a key that takes only the host is used,
                // instead of printing a placeholder time.
                if (e.ResetTime())
                    return {"ErrorRateLimited",
                            {e.Host(), platform::FormatUserDateTime(*e.ResetTime())}};
                return {"ErrorRateLimitedNoTime", {e.Host()}};
            case ReleaseFailure::Unreachable:
                return {"ErrorOffline", {e.Host()}};
            case ReleaseFailure::ServerError:
                return {"ErrorServer", {e.Host()}};
            case ReleaseFailure::NoIndex:
                return {"ErrorNoIndex", {}};
            case ReleaseFailure::BadIndex:
                return {"ErrorBadIndex", {}};
            // Other, and any reason value not listed, leaves the switch and ends as
            // ErrorUnexpected with the error's own message.
            case ReleaseFailure::Other:
                break;
        }
        return {"ErrorUnexpected", {Inner(e.what())}};
    } catch (const IndexRefusedError& e) {
        // A missing version prints as "?", so a downgrade refusal with no accepted version still
        // renders, for example as {"3", "?"}.
        const auto version = [](std::optional<std::int64_t> v) {
            return v ? std::to_string(*v) : std::string("?");
        };
        switch (e.Reason()) {
            case IndexRefusal::Unsigned:
                return {"ErrorIndexUnsigned", {}};
            case IndexRefusal::BadSignature:
                return {"ErrorIndexBadSignature", {}};
            case IndexRefusal::Expired:
                return {"ErrorIndexExpired",
                        {e.Expires() ? platform::FormatUserDateTime(*e.Expires()) : "?"}};
            case IndexRefusal::Downgrade:
                return {"ErrorIndexDowngrade",
                        {version(e.OfferedVersion()), version(e.AcceptedVersion())}};
        }
        return {"ErrorUnexpected", {Inner(e.what())}};
    } catch (const download::FolderError& e) {
        switch (e.Reason()) {
            case download::FolderFailure::Busy:
                return {"ErrorFolderBusy", {}};
        }
        return {"ErrorUnexpected", {Inner(e.what())}};
    } catch (const LaunchError& e) {
        switch (e.Reason()) {
            case LaunchFailure::EngineMissing:
                return {"ErrorEngineMissing", {e.Path()}};
            case LaunchFailure::NoRunner:
                // No argument is passed, because the table's text for this key has no placeholder.
                return {"ErrorNoWine", {}};
            case LaunchFailure::CannotStart:
                return {"ErrorEngineStart", {e.Path(), Inner(e.what())}};
            case LaunchFailure::SaveNameSplits:
                // For this reason Path holds a save and not the engine, so it is shown through
                // saves::DisplayName instead of as a full path.
                return {"ErrorSaveNameSplits", {saves::DisplayName(e.Path())}};
            case LaunchFailure::EngineDiffers:
                return {"ErrorEngineDiffers", {e.Path()}};
        }
        return {"ErrorUnexpected", {Inner(e.what())}};
    } catch (const std::exception& e) {
        return {"ErrorUnexpected", {Inner(e.what())}};
    } catch (...) {
        // A non-standard exception carries no message, so a fixed English phrase stands in for it
        // whatever the display language.
        return {"ErrorUnexpected", {"unknown error"}};
    }
}

// Both sizes pass through HumanSize, so the sentence reads like "2.00 GB needed, 850 KB free".
ErrorText DiskSpaceText(const std::string& folder, std::uint64_t needed, std::uint64_t free) {
    return {"ErrorDiskSpace", {folder, HumanSize(needed), HumanSize(free)}};
}

// For a key the table lacks, GetString returns "[key]", which then serves as the format. When
// FormatComposite gives nothing, the unfilled format text is shown as it is.
std::string Render(const ErrorText& text) {
    const std::string format = Resources::GetString(text.key);
    return FormatComposite(format, std::span<const std::string>(text.args)).value_or(format);
}

// Divides by 1024 while the value is at least 1024 and a larger unit remains, so TB is the largest
// unit: 5000 TB stays in TB. The precision keeps about three digits: 1536 bytes gives "1.50 KB",
// 12,700,000 bytes gives "12.1 MB" and 870,400 bytes gives "850 KB". Rounding comes after the unit
// is picked, so 1,048,575 bytes prints as "1024 KB".
std::string HumanSize(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    // 32 bytes hold every output: the %llu form needs at most twenty digits plus " B", and the
    // largest 64-bit size is about 16.8 million TB.
    char buffer[32];
    // Below 1024 the exact integer is printed without decimals, for example "512 B".
    if (unit == 0)
        std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(bytes));
    else
        std::snprintf(buffer, sizeof buffer,
                      value >= 100  ? "%.0f %s"
                      : value >= 10 ? "%.1f %s"
                                    : "%.2f %s",
                      value, kUnits[unit]);
    return buffer;
}

}  // namespace veltra
