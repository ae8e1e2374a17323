/*
 * Decides whether a fetched index may be used, and builds the English refusal messages.
 * AcceptIndex checks in a fixed order: the signature over the raw bytes when keys are pinned, then
 * parsing, then expiry, then the version against the mark held by AcceptedVersions. It changes
 * that mark only after every check has passed. AcceptedVersions keeps nothing in memory but its
 * path, and reads or rewrites the whole file on each call, so two instances over one path see each
 * other's writes.
 */
#include "release/index_trust.h"

#include <filesystem>

#include "release/index_signature.h"
#include "release/json_conventions.h"

namespace veltra {
namespace {

// A missing version shows as "(none)". For example, a Downgrade of an index without version after
// 7 reads "version (none), older than version 7".
std::string VersionText(std::optional<std::int64_t> v) {
    return v ? std::to_string(*v) : "(none)";
}

// A missing path or a directory gives an empty string, which callers read as an empty record. The
// text is shrunk to the bytes ReadAt actually returned.
std::string ReadWholeFile(const std::string& path) {
    const platform::FileInfo info = platform::Stat(path);
    if (!info.exists || info.isDirectory) return {};
    const platform::File file(path, platform::OpenMode::Read);
    std::string text(static_cast<std::size_t>(file.Size()), '\0');
    const std::size_t got = file.ReadAt(0, std::as_writable_bytes(std::span(text)));
    text.resize(got);
    return text;
}

}  // namespace

std::string IndexRefusalText(IndexRefusal reason, std::optional<std::int64_t> offered,
                             std::optional<std::int64_t> accepted,
                             std::optional<platform::FileTime> expires) {
    // Appended to every refusal, since each one is raised before anything is written.
    const std::string kept = " Nothing was changed: the installed game can still be played.";
    switch (reason) {
        case IndexRefusal::Unsigned:
            return "The release's index.json is not signed, but signing keys are pinned "
                   "(indexPublicKeys). The update was refused." +
                   kept;
        case IndexRefusal::BadSignature:
            return "The release's index.json does not carry a valid signature by a pinned key "
                   "(indexPublicKeys): it may have been tampered with. The update was refused." +
                   kept;
        case IndexRefusal::Expired:
            return "The release's index.json expired on " +
                   (expires ? json::FormatIso8601Utc(*expires) : std::string("(unknown)")) +
                   ". The update was refused." + kept +
                   " To install it anyway, allow the downgrade.";
        case IndexRefusal::Downgrade:
            return "The release's index.json is version " + VersionText(offered) +
                   ", older than version " + VersionText(accepted) +
                   " accepted before. The update was refused." + kept +
                   " To install it anyway, allow the downgrade.";
    }
    // Reached only for a value outside the enumerators.
    return "The release's index.json was refused." + kept;
}

IndexRefusedError::IndexRefusedError(IndexRefusal reason, std::optional<std::int64_t> offered,
                                     std::optional<std::int64_t> accepted,
                                     std::optional<platform::FileTime> expires)
    : std::runtime_error(IndexRefusalText(reason, offered, accepted, expires)),
      reason_(reason),
      offered_(offered),
      accepted_(accepted),
      expires_(expires) {}

// An empty file, a non-object document or a missing member gives no mark. A value that does not
// fit a signed 64-bit integer throws JsonError in Int64Value, which the catch below also turns
// into no mark.
std::optional<std::int64_t> AcceptedVersions::Get(const std::string& repository) const {
    try {
        const std::string text = ReadWholeFile(path_);
        if (text.empty()) return std::nullopt;
        const auto doc = json::Parse(text);
        if (!doc.is_object()) return std::nullopt;
        const auto it = doc.find(repository);
        if (it == doc.end()) return std::nullopt;
        return json::Int64Value(*it, "'" + repository + "'");
    } catch (const JsonError&) {
        // A damaged record protects nothing; the next acceptance writes a good one.
        return std::nullopt;
    }
}

void AcceptedVersions::Set(const std::string& repository, std::int64_t version) const {
    // Only the integer members of the current file are carried over, so other members and a
    // damaged file are dropped on rewrite. For example, {"a/b": 3, "c/d": "x"} with Set("c/d", 5)
    // becomes {"a/b": 3, "c/d": 5}.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    try {
        const std::string text = ReadWholeFile(path_);
        if (!text.empty()) {
            const auto old = json::Parse(text);
            if (old.is_object()) {
                for (const auto& [name, value] : old.items()) {
                    if (value.is_number_integer()) doc[name] = value.get<std::int64_t>();
                }
            }
        }
    } catch (const JsonError&) {
        // Rewritten below with what is known now.
    }
    doc[repository] = version;
    const std::filesystem::path target = platform::PathFromUtf8(path_);
    if (target.has_parent_path())
        platform::CreateDirectories(platform::PathToUtf8(target.parent_path()));
    const std::string text = json::Write(doc);
    // Passes the text and the temporary path path_ + ".tmp" to ReplaceFileWith, which does the
    // atomic replacement the header promises.
    platform::ReplaceFileWith(path_, std::as_bytes(std::span(text)), path_ + ".tmp");
}

IndexDocument AcceptIndex(std::string_view indexBytes, const std::optional<std::string>& signature,
                          const IndexTrustPolicy& policy, platform::FileTime now) {
    // The signature first: nothing unauthenticated is even parsed when keys are pinned.
    if (!policy.publicKeys.empty()) {
        if (!signature)
            throw IndexRefusedError(IndexRefusal::Unsigned, std::nullopt, std::nullopt,
                                    std::nullopt);
        if (VerifyIndexSignature(indexBytes, *signature, policy.publicKeys) !=
            SignatureCheck::Valid) {
            throw IndexRefusedError(IndexRefusal::BadSignature, std::nullopt, std::nullopt,
                                    std::nullopt);
        }
    }
    IndexDocument document = ReadIndexDocument(indexBytes);
    // An index counts as expired from the instant of `expires` on. allowDowngrade also lets an
    // expired index through, and no version mark has been read yet at this point.
    if (document.expires && *document.expires <= now && !policy.allowDowngrade) {
        throw IndexRefusedError(IndexRefusal::Expired, document.version, std::nullopt,
                                document.expires);
    }
    // Without a file, nothing is read or written and the checks end here.
    if (policy.acceptedVersionsFile.empty()) return document;
    const AcceptedVersions store(policy.acceptedVersionsFile);
    const auto accepted = store.Get(policy.repository);
    // Dropping the version altogether is as much a step back as a lower number.
    const bool older = accepted && (!document.version || *document.version < *accepted);
    // With 7 accepted, an offered 5 or an index without version is refused unless allowDowngrade
    // is set, while 7 or 9 passes.
    if (older && !policy.allowDowngrade) {
        throw IndexRefusedError(IndexRefusal::Downgrade, document.version, accepted, std::nullopt);
    }
    // Writes only a present version that differs from the mark. For example, 9 after 7 is written,
    // 7 again writes nothing, and an allowed 5 after 7 becomes the new mark. An index without
    // version never changes the file.
    if (document.version && (!accepted || *document.version != *accepted)) {
        store.Set(policy.repository, *document.version);
    }
    return document;
}

}  // namespace veltra
