/*
 * Implements the HTTP rules that do not depend on the backend: URI references are split, resolved
 * and percent-encoded for redirects, absolute addresses are parsed into scheme, host, port and
 * target for origin checks, and each hop's request headers are built. A backend drives one Hop per
 * request: BeginResponse at each response start, AddHeader per header, EndHeaders once the head is
 * final, then Body per block and Sent as the upload advances, while Tick runs periodically to
 * cancel, time out or flag a stall. Exceptions from the caller's callbacks are caught into
 * Hop::error, so the backend only checks the returned bools. BodySource feeds request bodies from
 * memory or from a file range.
 */
#include "release/http_rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace veltra {
namespace http {
namespace {

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// The five parts of a URI reference (RFC 3986, appendix B).
struct Reference {
    std::optional<std::string> scheme, authority, query;
    std::string path;
};

Reference Split(std::string_view s) {
    Reference r;
    if (const auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    const auto colon = s.find(':');
    // A colon counts as the end of a scheme only if it is not first, the text starts with a
    // letter, and no '/' or '?' comes before it. So "/a:b" and "?x:y" stay relative paths.
    if (colon != std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(s[0])) &&
        s.substr(0, colon).find_first_of("/?") == std::string_view::npos) {
        std::string scheme(s.substr(0, colon));
        // The scheme is lowercased here, so ParseUrl, SameOrigin and the http/https checks in
        // EndHeaders can compare it with plain ==.
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), Lower);
        r.scheme = std::move(scheme);
        s.remove_prefix(colon + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        // The fragment is already gone, so the authority ends at the first '/' or '?', or runs to
        // the end, leaving an empty path.
        const auto end = s.find_first_of("/?");
        r.authority = std::string(s.substr(0, end));
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    const auto question = s.find('?');
    r.path = std::string(s.substr(0, question));
    // A present but empty query ("p?") is kept as an empty string, so Compose writes the '?' back.
    if (question != std::string_view::npos) r.query = std::string(s.substr(question + 1));
    return r;
}

// Consumes the input one segment at a time and appends to out. For example, "/a/b/../c" appends
// "/a" and then "/b", then "/../c" becomes "/c" and removes "/b" from out, and finally "/c" is
// appended, giving "/a/c".
std::string RemoveDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../"))
            in.erase(0, 3);
        else if (in.starts_with("./"))
            in.erase(0, 2);
        else if (in.starts_with("/./"))
            in.erase(0, 2);
        else if (in == "/.")
            in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            const auto slash = out.rfind('/');
            // Removes the last output segment together with its slash. If out has no slash, it is
            // cleared, so ".." can never climb above the root.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..")
            in.clear();
        else {
            // Copies one segment, with its leading slash if it has one, up to the next '/' or to
            // the end.
            const auto next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Percent-encodes what may not stand in an address as sent (blanks, controls, non-ASCII bytes,
// a few delimiters), as browsers do with a Location written carelessly; '%' stays, so an
// address that is already encoded is kept as it is.
std::string EncodeUnsafe(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Space and controls (<= 0x20), DEL and every byte >= 0x80 are encoded, as are the listed
        // delimiters. A space becomes "%20", and a byte 0xE9 becomes "%E9".
        if (c <= 0x20 || c >= 0x7F ||
            std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// Parts that are absent are left out entirely, while empty parts that are present still get their
// separator.
std::string Compose(const Reference& r) {
    std::string out;
    if (r.scheme) out += *r.scheme + ":";
    if (r.authority) out += "//" + *r.authority;
    out += r.path;
    if (r.query) out += "?" + *r.query;
    return out;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // Comparing sizes first both short-circuits and keeps std::equal from reading past the end of
    // b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// Only blanks and tabs are removed at the front, while CR and LF are also removed at the end,
// where header values keep their line ending.
std::string Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string SafeUrl(std::string_view url) {
    // A url with no '?' or '#' is returned whole, because substr with npos takes everything.
    const auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

Url ParseUrl(std::string_view text) {
    Url url;
    const Reference r = Split(text);
    // Any failure returns a Url with valid false and all fields empty. Relative references and
    // scheme-only forms such as "mailto:x" fail here.
    if (!r.scheme || !r.authority) return url;
    std::string_view authority = *r.authority;
    // Any user information is dropped up to the last '@', so the host and port come only from what
    // follows it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // A bracketed IPv6 host keeps its brackets. Only a ':' may follow the ']', so "[::1]x" is
    // rejected, and "[::1]:8080" gives port "8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return url;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return url;
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return url;
    url.scheme = *r.scheme;
    url.host.assign(host);
    std::transform(url.host.begin(), url.host.end(), url.host.begin(), Lower);
    url.port.assign(port);
    if (url.port.empty())
        url.port = url.scheme == "https" ? "443" : url.scheme == "http" ? "80" : "";
    url.target = r.path.empty() ? "/" : r.path;
    if (r.query) url.target += "?" + *r.query;
    url.valid = true;
    return url;
}

std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
    const Reference b = Split(base);
    if (!b.scheme || !b.authority) return std::nullopt;
    const Reference r = Split(location);
    Reference t;
    // A Location with its own scheme replaces everything, including the authority. Its scheme is
    // not limited here; EndHeaders rejects schemes other than http and https.
    if (r.scheme) {
        t = r;
        t.path = RemoveDotSegments(r.path);
    } else {
        t.scheme = b.scheme;
        if (r.authority) {
            t.authority = r.authority;
            t.path = RemoveDotSegments(r.path);
            t.query = r.query;
        } else {
            t.authority = b.authority;
            if (r.path.empty()) {
                t.path = b.path;
                // A reference without a path keeps the base path. It also keeps the base query
                // unless it brings its own.
                t.query = r.query ? r.query : b.query;
            } else {
                if (r.path.starts_with('/')) {
                    t.path = RemoveDotSegments(r.path);
                } else {
                    const auto slash = b.path.rfind('/');
                    const std::string merged =
                        b.path.empty()
                            ? "/" + r.path
                            : (slash == std::string::npos ? r.path
                                                          : b.path.substr(0, slash + 1) + r.path);
                    t.path = RemoveDotSegments(merged);
                }
                t.query = r.query;
            }
        }
    }
    // With an authority, the path must start with '/', or Compose would run the host and the path
    // together.
    if (t.authority && !t.path.empty() && t.path[0] != '/') t.path.insert(0, 1, '/');
    return EncodeUnsafe(Compose(t));
}

bool IsRedirectStatus(long status) {
    // Only these five codes count as redirects. 300 and 304 are handed to the caller as ordinary
    // responses.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Header order is the caller's headers, then Accept, Content-Type, Range and Authorization, each
// appended only when its condition holds.
HttpHeaders RequestHeaders(const HttpClientOptions& options, const HttpRequest& request,
                           const std::string& url, bool firstHop) {
    HttpHeaders headers;
    bool hasAccept = false;
    for (const auto& [name, value] : request.headers) {
        // Authorization is ours to decide (below), never the caller's.
        if (EqualsIgnoreCase(name, "Authorization")) continue;
        if (EqualsIgnoreCase(name, "Accept")) hasAccept = true;
        // With a body, the caller's Content-Type is dropped in favour of request.contentType,
        // added below, so only one is sent. Without a body, the caller's header passes through.
        if (request.HasBody() && EqualsIgnoreCase(name, "Content-Type")) continue;
        headers.emplace_back(name, value);
    }
    if (!hasAccept) headers.emplace_back("Accept", options.defaultAccept);
    if (request.HasBody())
        headers.emplace_back("Content-Type", request.contentType.empty()
                                                 ? std::string("application/octet-stream")
                                                 : request.contentType);
    if (request.rangeStart)
        headers.emplace_back("Range", "bytes=" + std::to_string(*request.rangeStart) + "-");
    // The token never follows a redirect and never leaves the API origin.
    if (firstHop && !options.bearerToken.empty() && SameOrigin(url, options.tokenOrigin))
        headers.emplace_back("Authorization", "Bearer " + options.bearerToken);
    return headers;
}

void Hop::BeginResponse(long status) {
    // Clearing the headers keeps those of a 1xx interim response out of the final head.
    head.headers.clear();
    head.status = status;
    Touch();
}

void Hop::AddHeader(std::string name, std::string value) {
    head.headers.emplace_back(std::move(name), std::move(value));
}

bool Hop::EndHeaders() {
    Touch();
    headersDone = true;
    const bool keepsMethod = head.status == 307 || head.status == 308;
    // A 301, 302 or 303 is followed only when the request has no body to lose. A 307 or 308 is
    // followed regardless.
    if (mayFollow && IsRedirectStatus(head.status) && (keepsMethod || !onlyKeepingRedirects)) {
        if (auto location = head.Header("Location")) {
            if (auto target = ResolveLocation(url, Trim(*location))) {
                const Url from = ParseUrl(url), to = ParseUrl(*target);
                // The target must parse as absolute http or https, and going from https to http is
                // refused. A refused or unresolvable Location falls through, and the redirect
                // response is handed to the caller as final.
                const bool allowed = to.valid && (to.scheme == "http" || to.scheme == "https") &&
                                     !(from.scheme == "https" && to.scheme == "http");
                if (allowed) {
                    // Returning true here skips finalUrl, the reservation and onHeaders, so the
                    // caller never sees the redirect's head; Body then drops its bytes.
                    redirectTo = std::move(target);
                    return true;
                }
            }
        }
    }
    head.finalUrl = url;
    if (body) {
        // A body of announced length goes into one block: grown step by step, it is copied about
        // twice and touches twice the memory (a release's index is read on every start). A length
        // past kMaxReservedBody is not given memory before its bytes arrive.
        if (const auto length = head.ContentLength(); length && *length <= kMaxReservedBody)
            body->reserve(static_cast<std::size_t>(*length));
    }
    if (onHeaders && *onHeaders) {
        try {
            // A callback that returns false ends the transfer with stopped set. A throw is kept in
            // error for the client to rethrow, so it never unwinds through the backend library.
            if (!(*onHeaders)(head)) stopped = true;
        } catch (...) {
            error = std::current_exception();
        }
    }
    return !stopped && !error;
}

bool Hop::Sent(std::uint64_t sent) {
    // Counts at or below the last one are ignored, including an initial 0 and repeated reports, so
    // progress reaches the caller only as strictly increasing values.
    if (sent <= lastSent) return true;
    // Bytes going out are activity too: an upload receives nothing until it is done.
    lastSent = sent;
    Touch();
    if (onSent && *onSent) {
        try {
            (*onSent)(sent);
        } catch (...) {
            error = std::current_exception();
            return false;
        }
    }
    return true;
}

BodySource::BodySource(const HttpRequest& request) : request_(request) {
    // Only file bodies open a file. A text body leaves file_ default-constructed and never reads
    // it.
    if (const auto* file = std::get_if<HttpFileBody>(&request.body))
        file_ = platform::File(file->path, platform::OpenMode::Read);
}

// request_ is a reference, so the HttpRequest must outlive this source.
std::size_t BodySource::Next(std::span<std::byte> out) {
    const std::uint64_t total = request_.BodyLength();
    // The count is capped by what remains. For example, total 10, done_ 8 and a 4096-byte buffer
    // give want 2. done_ never exceeds total, so the subtraction cannot wrap.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), total - done_));
    if (want == 0) return 0;
    if (const auto* text = std::get_if<std::string>(&request_.body)) {
        std::memcpy(out.data(), text->data() + done_, want);
    } else {
        const auto& file = std::get<HttpFileBody>(request_.body);
        // Reads from the file range's offset plus what has been sent, so the first call of a new
        // BodySource starts at the range start.
        const std::size_t got = file_.ReadAt(file.offset + done_, out.first(want));
        // A short file would send fewer bytes than announced: fail instead.
        if (got != want)
            throw std::runtime_error(
                "'" + file.path + "' is shorter than the " + std::to_string(file.length) +
                " bytes being sent from offset " + std::to_string(file.offset) + ".");
    }
    done_ += want;
    return want;
}

bool Hop::Body(std::span<const std::byte> block) {
    Touch();
    // Touch above still runs, so a long redirect body does not count as a stall.
    if (redirectTo) return true;  // the body of a redirect is dropped
    if (onBody && *onBody) {
        try {
            if (!(*onBody)(block)) {
                stopped = true;
                return false;
            }
        } catch (...) {
            error = std::current_exception();
            return false;
        }
        // Time the caller held the block (a bandwidth limit's wait) is not the server's silence.
        Touch();
        return true;
    }
    // Whole-body mode appends into the buffer reserved in EndHeaders. With neither a callback nor
    // a buffer, the bytes are discarded.
    if (body) body->append(reinterpret_cast<const char*>(block.data()), block.size());
    return true;
}

bool Hop::Tick() {
    const auto now = Clock::now();
    // The stop is checked first, so a cancellation wins over a timeout or stall noticed in the
    // same tick.
    if (stop.stop_requested()) {
        // A stream's body callback sees the stop too and ends the transfer itself once it has
        // kept the bytes already on their way; a body that is not flowing is abandoned at once.
        Clock::rep seen = stopSeen.load();
        // 0 marks "not yet seen", so only the first tick after the stop records its time, and the
        // grace period counts from there.
        if (seen == 0) {
            seen = now.time_since_epoch().count();
            stopSeen = seen;
        }
        const bool flowing =
            onBody && headersDone &&
            now - Clock::time_point(Clock::duration(lastActivity.load())) < kStopGrace;
        // For example, if blocks arrive every 100 ms after a stop, the stream counts as flowing
        // and may end itself. It is still cancelled once more than 250 ms have passed since the
        // stop was seen.
        if (!flowing || now - Clock::time_point(Clock::duration(seen)) > kStopGrace) {
            cancelled = true;
            return false;
        }
    }
    // The header deadline applies only until EndHeaders runs; after that, a slow body is judged by
    // the stall limit alone.
    if (!headersDone && headerDeadline && now > *headerDeadline) {
        timedOut = true;
        return false;
    }
    // A stallLimit of zero disables the stall check.
    if (stallLimit.count() > 0 &&
        now - Clock::time_point(Clock::duration(lastActivity.load())) > stallLimit) {
        stalled = true;
        return false;
    }
    return true;
}

}  // namespace http

std::uint64_t HttpRequest::BodyLength() const noexcept {
    if (const auto* text = std::get_if<std::string>(&body)) return text->size();
    if (const auto* file = std::get_if<HttpFileBody>(&body)) return file->length;
    // A body that is neither text nor a file has length 0, so HasBody-dependent rules and
    // BodySource treat it as empty.
    return 0;
}

std::optional<std::string> FindHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first match wins, case-insensitively, so a later duplicate header is never returned.
        if (http::EqualsIgnoreCase(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::ContentLength() const {
    const auto text = Header("Content-Length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    // from_chars on an unsigned type rejects signs and spaces, and a value too large fails with an
    // error code. The end check below also rejects trailing text, so "12 " gives nothing.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

void EnsureSuccess(const HttpResponse& response) {
    if (response.IsSuccess()) return;
    throw HttpError(
        HttpError::Kind::Status,
        "Response status code does not indicate success: " + std::to_string(response.status) +
            " (" + http::SafeUrl(response.finalUrl) + ").",
        response.status);
}

bool SameOrigin(std::string_view a, std::string_view b) {
    const http::Url x = http::ParseUrl(a), y = http::ParseUrl(b);
    return x.valid && y.valid && x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

}  // namespace veltra
