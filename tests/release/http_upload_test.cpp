// Requests that carry a body (uploads, JSON) and DELETE, against a recording local server.
#include <gtest/gtest.h>

#include "release/http_client.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace veltra {
namespace {

// The local release server's echo addresses: every request recorded with its body;
// "/__echo/moved/<code>" redirects to "/__echo/target" with that status.
class RecordingServer {
public:
    // folder_ is declared before server_, so it exists when Serve runs in the initializer, and
    // server_ is a reference into it.
    RecordingServer() : server_(folder_.Serve()) {}
    // Every address goes under the server's /__echo prefix, where requests are recorded with their
    // bodies.
    std::string Url(const std::string& path) const { return server_.BaseUrl() + "/__echo" + path; }
    std::vector<test::SeenRequest> Requests() const { return server_.Requests(); }

private:
    test::ReleaseFolder folder_;
    test::ServedRelease& server_;
};

// A 30-second whole-request timeout, for bodies of several megabytes.
HttpClientOptions Options() {
    HttpClientOptions o;
    o.timeout = std::chrono::seconds(30);
    return o;
}

// Covers a JSON string body, a whole file with the type defaulting to octet-stream, a file slice
// from byte 1,000,001 of length 777,777, PATCH, an empty zero-length slice, and DELETE with no
// body and no type. DELETE is answered 204 and the others 201.
TEST(HttpUpload, EachMethodSendsItsBodyWithLengthAndType) {
    test::TempDir dir;
    const std::string content =
        test::Pattern(3'000'000, 5);  // past libcurl's 100-continue threshold
    const std::string file = dir.Write("asset.bin", content);
    struct Case {
        std::string method;
        decltype(HttpRequest::body) body;
        std::string contentType;
        std::string expectedBody;
        std::string expectedType;
    };
    const std::vector<Case> cases{
        {"POST", std::string("{\"tag_name\":\"OBT\"}"), "application/json",
         "{\"tag_name\":\"OBT\"}", "application/json"},
        {"POST", HttpFileBody{file, 0, content.size()}, "", content, "application/octet-stream"},
        {"POST", HttpFileBody{file, 1'000'001, 777'777}, "application/zip",
         content.substr(1'000'001, 777'777), "application/zip"},
        {"PATCH", std::string("{\"draft\":false}"), "application/json", "{\"draft\":false}",
         "application/json"},
        {"PUT", HttpFileBody{file, 10, 0}, "", "", "application/octet-stream"},
        {"DELETE", std::monostate{}, "", "", ""},
    };
    RecordingServer server;
    HttpClient client(Options());
    for (const auto& c : cases) {
        HttpRequest request;
        request.method = c.method;
        request.url = server.Url("/upload");
        request.body = c.body;
        request.contentType = c.contentType;
        std::uint64_t lastSent = 0;
        // The last progress value reported must equal the full body length.
        request.onSent = [&](std::uint64_t sent) { lastSent = sent; };
        const auto response = client.SendChecked(request);
        EXPECT_EQ(response.status, c.method == "DELETE" ? 204 : 201);
        const auto got = server.Requests().back();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.contentType, c.expectedType) << c.method;
        // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing megabytes of body; only
        // its size is shown.
        EXPECT_TRUE(got.body == c.expectedBody) << c.method << ": " << got.body.size() << " bytes";
        // Length and progress are checked only for requests that carry a body.
        if (request.HasBody()) {
            EXPECT_EQ(got.contentLength, std::to_string(c.expectedBody.size())) << c.method;
            EXPECT_EQ(lastSent, c.expectedBody.size()) << c.method;
        }
    }
}

// 307 and 308 keep the method and the body; other redirects would turn an upload into a GET, so
// they are handed back to the caller instead.
TEST(HttpUpload, OnlyMethodKeepingRedirectsAreFollowedWithTheBody) {
    RecordingServer server;
    HttpClient client(Options());
    // Each redirect status is sent to the echo server once, with the same small POST body.
    for (const int status : {301, 302, 303, 307, 308}) {
        HttpRequest request;
        request.method = "POST";
        request.url = server.Url("/moved/" + std::to_string(status));
        request.body = std::string("payload");
        const auto response = client.Send(request);
        const auto requests = server.Requests();
        if (status == 307 || status == 308) {
            EXPECT_EQ(response.status, 201) << status;
            EXPECT_EQ(requests.back().path, "/__echo/target") << status;
            EXPECT_EQ(requests.back().method, "POST") << status;
            EXPECT_EQ(requests.back().body, "payload") << status;
        } else {
            // For 301, 302 and 303 the redirect itself is returned, and the last recorded request
            // is still the one to the moved address.
            EXPECT_EQ(response.status, status);
            EXPECT_EQ(requests.back().path, "/__echo/moved/" + std::to_string(status));
        }
    }
}

// The file holds 100,000 bytes, but the slice asks for 80,000 from byte 50,000, which ends at
// 130,000, 30,000 past the end. The send must throw, and no recorded body may be a full 80,000
// bytes.
TEST(HttpUpload, AFileShorterThanItsRangeFailsInsteadOfSendingLess) {
    test::TempDir dir;
    const std::string file = dir.Write("short.bin", test::Pattern(100'000, 2));
    RecordingServer server;
    HttpClient client(Options());
    HttpRequest request;
    request.method = "POST";
    request.url = server.Url("/upload");
    request.body = HttpFileBody{file, 50'000, 80'000};
    EXPECT_THROW(client.Send(request), std::runtime_error);
    for (const auto& r : server.Requests())
        EXPECT_NE(r.body.size(), 80'000u) << "a short body was accepted";

    // A missing file must also throw, whatever the exception type.
    request.body = HttpFileBody{dir.File("missing.bin"), 0, 10};
    EXPECT_THROW(client.Send(request), std::exception);
    request.method = "GET";
    request.body = std::string("x");
    // A body on a GET is refused as invalid_argument.
    EXPECT_THROW(client.Send(request), std::invalid_argument);
}

}  // namespace
}  // namespace veltra
