// The local release server's publishing side, as the service documents it: create the release,
// upload to the upload address, rename what the service does not keep, 422 on a name that
// exists, list with paging, delete, immutable releases. And encoded redirects for awkward names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "release/http_client.h"
#include "server_fixture.h"

namespace veltra {
namespace {

using Json = nlohmann::json;
using test::Pattern;
using test::ReleaseFolder;

HttpClientOptions Publisher(const test::ServedRelease& server) {
    HttpClientOptions o;
    o.bearerToken = "ghp_publisher";
    o.tokenOrigin = server.BaseUrl();
    return o;
}

HttpResponse Upload(HttpClient& client, const std::string& uploadUrl, const std::string& name,
                    const std::string& body) {
    HttpRequest request("POST", uploadUrl + "?name=" + name);
    request.body = body;
    return client.Send(request);
}

// An injected failure on an upload is answered after its body is read: on a kept-alive
// connection the next request must not start inside the previous one's body.
TEST(ReleaseUploads, AFailedUploadLeavesTheConnectionUsable) {
    ReleaseFolder folder;
    auto& server = folder.Serve();
    HttpClient client(Publisher(server));
    const std::string uploadUrl = server.BaseUrl() + "/uploads/repos/owner/name/releases/1/assets";
    for (int round = 0; round < 3; ++round) {
        const std::string name = "retried" + std::to_string(round) + ".bin";
        server.FailNext(1, 503, "/uploads/");
        EXPECT_EQ(Upload(client, uploadUrl, name, Pattern(200'000, round)).status, 503);
        const auto r = Upload(client, uploadUrl, name, Pattern(200'000, round));
        EXPECT_EQ(r.status, 201) << "round " << round << ": " << r.body;
    }
}

TEST(ReleaseUploads, AReleaseIsCreatedFilledListedAndPruned) {
    ReleaseFolder folder;
    folder.Options().release = false;
    auto& server = folder.Serve();
    HttpClient client(Publisher(server));
    const std::string repo = server.BaseUrl() + "/repos/owner/name";

    EXPECT_EQ(client.Send({"GET", repo + "/releases/tags/OBT"}).status, 404);
    HttpRequest create("POST", repo + "/releases");
    create.body = std::string(R"({"tag_name":"OBT"})");
    create.contentType = "application/json";
    auto r = client.Send(create);
    ASSERT_EQ(r.status, 201) << r.body;
    std::string uploadUrl = Json::parse(r.body)["upload_url"];
    uploadUrl.resize(uploadUrl.find('{'));
    EXPECT_EQ(client.Send(create).status, 422) << "one release per tag";

    // Names the service does not keep are renamed; a name that exists is refused.
    const struct {
        std::string asked, stored;
    } names[] = {{"plain.bin", "plain.bin"},
                 {"my%20file%20(1).txt", "my.file..1..txt"},
                 {".hidden.", "hidden"},
                 {"%D0%BF.dat", "dat"}};
    for (const auto& n : names) {
        r = Upload(client, uploadUrl, n.asked, Pattern(100));
        ASSERT_EQ(r.status, 201) << n.asked << r.body;
        EXPECT_EQ(Json::parse(r.body)["name"], n.stored) << n.asked;
        EXPECT_EQ(Json::parse(r.body)["digest"].get<std::string>().size(), 7u + 64u);
    }
    r = Upload(client, uploadUrl, "plain.bin", "other");
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("already_exists"), std::string::npos);
    EXPECT_EQ(Upload(client, uploadUrl, "anonymous.bin", "x").status, 201);
    HttpClient anonymous(HttpClientOptions{});
    EXPECT_EQ(Upload(anonymous, uploadUrl, "anonymous2.bin", "x").status, 401);

    // Paging: 5 assets, 2 a page, a Link to the next page until the last.
    std::vector<std::string> listed;
    std::string next = repo + "/releases/1/assets?per_page=2";
    int pages = 0;
    while (!next.empty()) {
        r = client.SendChecked({"GET", next});
        ++pages;
        for (const auto& a : Json::parse(r.body)) listed.push_back(a["name"]);
        next.clear();
        if (const auto link = r.Header("Link")) next = link->substr(1, link->find('>') - 1);
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(listed.size(), 5u);

    // Delete: gone from the release and its bytes unreachable.
    const auto release = Json::parse(client.SendChecked({"GET", repo + "/releases/tags/OBT"}).body);
    const Json first = release["assets"][0];
    EXPECT_EQ(
        client.Send({"DELETE", repo + "/releases/assets/" + std::to_string(first["id"].get<int>())})
            .status,
        204);
    EXPECT_EQ(
        Json::parse(client.SendChecked({"GET", repo + "/releases/tags/OBT"}).body)["assets"].size(),
        4u);
    EXPECT_EQ(client.Send({"GET", first["browser_download_url"].get<std::string>()}).status, 404);
    // An upload after the release was read is in the next read.
    EXPECT_EQ(Upload(client, uploadUrl, "late.bin", "late").status, 201);
    const auto assets =
        Json::parse(client.SendChecked({"GET", repo + "/releases/tags/OBT"}).body)["assets"];
    ASSERT_EQ(assets.size(), 5u);
    EXPECT_EQ(assets[4]["name"], "late.bin");
}

TEST(ReleaseUploads, AnImmutableReleaseRefusesEveryChange) {
    ReleaseFolder folder;
    folder.Options().immutable = true;
    folder.Add("game.bin", "bytes");
    auto& server = folder.Serve();
    HttpClient client(Publisher(server));
    const auto release = Json::parse(
        client.SendChecked({"GET", server.BaseUrl() + "/repos/owner/name/releases/tags/OBT"}).body);
    EXPECT_TRUE(release["immutable"].get<bool>());
    std::string uploadUrl = release["upload_url"];
    uploadUrl.resize(uploadUrl.find('{'));
    EXPECT_EQ(Upload(client, uploadUrl, "new.bin", "x").status, 422);
    const int id = release["assets"][0]["id"];
    EXPECT_EQ(client
                  .Send({"DELETE", server.BaseUrl() + "/repos/owner/name/releases/assets/" +
                                       std::to_string(id)})
                  .status,
              422);
}

// Names with blanks and parentheses go out percent-encoded in the redirect to storage, which the
// client follows to the bytes.
TEST(ReleaseUploads, RedirectsToAwkwardNamesAreEncoded) {
    ReleaseFolder folder;
    const std::string body = Pattern(5000, 3);
    folder.Add("my settings (v2).ltx", body);
    auto& server = folder.Serve();
    HttpClientOptions o;
    o.defaultAccept = "application/octet-stream";
    HttpClient client(o);
    const auto r = client.SendChecked({"GET", server.AssetUrl("my settings (v2).ltx")});
    EXPECT_TRUE(r.body == body);
    EXPECT_NE(r.finalUrl.find("my%20settings%20%28v2%29.ltx"), std::string::npos) << r.finalUrl;
}

}  // namespace
}  // namespace veltra
