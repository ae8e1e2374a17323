// The HTTP rules both backends (libcurl, WinHTTP) share: addresses, redirects, request headers.
#include "release/http_rules.h"

#include <gtest/gtest.h>

namespace veltra::http {
namespace {

// Each Location is resolved against the API address, or against its own base when one is given.
// Absolute addresses are kept, a scheme-relative one takes https, and an absolute path keeps the
// host. A relative path replaces the last segment: "../../x" from /repos/o/r/releases/assets/7
// climbs from assets/ to /repos/o/r/x. A query alone keeps the path. Dot segments and fragments
// are removed, the scheme is lowercased but the host keeps its case, and raw blanks and non-ASCII
// are percent-encoded as UTF-8.
TEST(HttpRules, LocationsResolveAgainstTheAnsweringAddress) {
    struct Case {
        const char* base;
        const char* location;
        const char* resolved;
    };
    const std::string base = "https://api.example.com/repos/o/r/releases/assets/7?x=1";
    for (const Case& c : {
             Case{"", "https://storage.example.net/a/b?sig=z",
                  "https://storage.example.net/a/b?sig=z"},
             Case{"", "//storage.example.net/a", "https://storage.example.net/a"},
             Case{"", "/storage/1/game.bin", "https://api.example.com/storage/1/game.bin"},
             Case{"", "../../x", "https://api.example.com/repos/o/r/x"},
             Case{"", "9", "https://api.example.com/repos/o/r/releases/assets/9"},
             Case{"", "?y=2", "https://api.example.com/repos/o/r/releases/assets/7?y=2"},
             Case{"", "/a/./b/../c#frag", "https://api.example.com/a/c"},
             Case{"", "HTTP://Other:8080/p", "http://Other:8080/p"},
             // Written carelessly: blanks and non-ASCII file names are encoded, encoded ones kept.
             Case{"", "/storage/7/файл мода.txt",
                  "https://api.example.com/storage/7/"
                  "%D1%84%D0%B0%D0%B9%D0%BB%20%D0%BC%D0%BE%D0%B4%D0%B0.txt"},
             Case{"", "/storage/7/a%20b", "https://api.example.com/storage/7/a%20b"},
             Case{"http://127.0.0.1:8080", "p", "http://127.0.0.1:8080/p"},
         }) {
        // An empty base means the shared API address.
        const std::string from = *c.base ? c.base : base;
        // value_or makes a failed resolution show as text in the failure message.
        EXPECT_EQ(ResolveLocation(from, c.location).value_or("(none)"), c.resolved) << c.location;
    }
    // A base that does not parse gives no result at all.
    EXPECT_FALSE(ResolveLocation("not an address", "/x").has_value());
}

// Beyond the scheme, host and port rules: user info before "@" is ignored, a bracketed IPv6 host
// keeps its port, and relative addresses have no origin, so they match nothing, not even
// themselves.
TEST(HttpRules, OriginsCompareSchemeHostAndEffectivePort) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    for (const Case& c : {
             Case{"https://api.example.com/x", "https://API.example.com:443/y?z", true},
             Case{"http://127.0.0.1:8080/a", "http://127.0.0.1:8080", true},
             Case{"http://api.example.com", "https://api.example.com", false},
             Case{"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
             Case{"https://api.example.com.evil.net/", "https://api.example.com/", false},
             Case{"https://user@api.example.com/", "https://api.example.com/", true},
             Case{"http://[::1]:9/", "http://[::1]:9/x", true},
             Case{"", "https://api.example.com/", false},
             Case{"/relative", "/relative", false},
         }) {
        EXPECT_EQ(SameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
    // ParseUrl lowercases the host and keeps the port as text. The target is the path plus the
    // query, without the fragment.
    const Url url = ParseUrl("https://Host.Example:8443/p/q?r=1#f");
    ASSERT_TRUE(url.valid);
    EXPECT_EQ(url.host, "host.example");
    EXPECT_EQ(url.port, "8443");
    EXPECT_EQ(url.target, "/p/q?r=1");
    // An empty path becomes "/", and a port that is not a number makes the address invalid.
    EXPECT_EQ(ParseUrl("http://h").target, "/");
    EXPECT_FALSE(ParseUrl("http://h:x/").valid);
}

// The last argument says whether this is the first hop. The token is added only on the first hop
// to an address whose origin equals tokenOrigin. A caller's Authorization is dropped in any letter
// case. A rangeStart of 42 becomes "bytes=42-", and other caller headers pass through.
TEST(HttpRules, TheTokenGoesOnlyToTheApiOriginOnTheFirstHop) {
    HttpClientOptions options;
    options.bearerToken = "secret";
    options.tokenOrigin = "https://api.example.com";
    options.defaultAccept = "application/json";
    HttpRequest request;
    request.headers = {{"authorization", "Bearer forged"}, {"X-Trace", "1"}};
    request.rangeStart = 42;
    // Counts names without case, since a header can appear twice under differently cased names.
    const auto count = [](const HttpHeaders& h, std::string_view name) {
        int n = 0;
        for (const auto& [k, v] : h) n += EqualsIgnoreCase(k, name) ? 1 : 0;
        return n;
    };
    const auto first = RequestHeaders(options, request, "https://api.example.com/repos", true);
    EXPECT_EQ(FindHeader(first, "Authorization"), "Bearer secret");
    EXPECT_EQ(count(first, "Authorization"), 1) << "the caller's Authorization is never sent";
    EXPECT_EQ(FindHeader(first, "Range"), "bytes=42-");
    EXPECT_EQ(FindHeader(first, "Accept"), "application/json");
    EXPECT_EQ(FindHeader(first, "X-Trace"), "1");
    EXPECT_EQ(count(RequestHeaders(options, request, "https://api.example.com/repos", false),
                    "Authorization"),
              0)
        << "not after a redirect, even back to the API";
    EXPECT_EQ(count(RequestHeaders(options, request, "https://storage.example.net/x", true),
                    "Authorization"),
              0);
    // The same host over http is another origin.
    EXPECT_EQ(count(RequestHeaders(options, request, "http://api.example.com/repos", true),
                    "Authorization"),
              0);
    // A caller's own Accept replaces defaultAccept instead of being sent beside it.
    request.headers = {{"Accept", "application/octet-stream"}};
    const auto own = RequestHeaders(options, request, "https://api.example.com/", true);
    EXPECT_EQ(count(own, "Accept"), 1);
    EXPECT_EQ(FindHeader(own, "Accept"), "application/octet-stream");
}

}  // namespace
}  // namespace veltra::http
