#include "platform/http_client.h"

#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace platform::http;
using testsupport::HttpExchange;
using testsupport::HttpTestServer;
using testsupport::TestCertificates;

namespace {

constexpr std::uint64_t kFeedLimit = 5242880;

Request get(const std::string &url) {
    Request q;
    q.url = url;
    q.connectTimeoutMs = 5000;
    q.readTimeoutMs = 10000;
    return q;
}

// A port nobody listens on: a server's port after it stopped.
int closedPort() {
    HttpTestServer s;
    int port = s.port();
    s.stop();
    return port;
}

} // namespace

TEST(HttpClient, ValidatorsComeBackAndA304AnswersTheConditionalRequest) {
    const std::string lastModified = "Sat, 19 Dec 2026 10:00:00 GMT"; // outlives the server's threads
    HttpTestServer server;
    server.on("/feed", [&](HttpExchange &ex) {
        const auto &r = ex.request();
        if (r.header("If-None-Match") == "\"v1\"" && r.header("If-Modified-Since") == lastModified)
            ex.reply(304, {}, {{"ETag", "\"v1\""}});
        else
            ex.reply(200, "<rss/>",
                     {{"ETag", "\"v1\""},
                      {"Last-Modified", lastModified},
                      {"Content-Type", "application/rss+xml"}});
    });
    Client client;
    Request q = get(server.url("/feed"));
    q.userAgent = "Nyrvo 0.1 (Powered by Kelpo)";
    q.headers.add("Accept", "*/*");
    q.headers.add("Accept-Charset", "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
    Response first = client.perform(q);
    ASSERT_TRUE(first.ok()) << first.errorText;
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.reason, "OK");
    EXPECT_EQ(first.body, "<rss/>");
    EXPECT_EQ(first.bytesReceived, 6u);
    EXPECT_EQ(first.headers.get("etag"), "\"v1\"");
    EXPECT_EQ(first.headers.get("LAST-MODIFIED"), lastModified);
    EXPECT_EQ(first.headers.get("content-type"), "application/rss+xml");
    EXPECT_EQ(first.headers.get("Content-Length"), "6");
    EXPECT_EQ(first.effectiveUrl, server.url("/feed"));

    q.headers.add("If-Modified-Since", first.headers.get("Last-Modified"));
    q.headers.add("If-None-Match", first.headers.get("ETag"));
    Response second = client.perform(q);
    ASSERT_TRUE(second.ok()) << second.errorText;
    EXPECT_EQ(second.status, 304);
    EXPECT_TRUE(second.body.empty());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "Nyrvo 0.1 (Powered by Kelpo)");
    EXPECT_EQ(reqs[0].header("Accept-Charset"), "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
    EXPECT_FALSE(reqs[0].hasHeader("If-None-Match"));
    EXPECT_FALSE(reqs[0].hasHeader("Accept-Encoding"));
    EXPECT_EQ(reqs[1].connection, reqs[0].connection) << "the kept connection is reused";

    client.disconnect();
    EXPECT_TRUE(client.perform(q).ok());
    EXPECT_NE(server.requests().back().connection, reqs[0].connection);
}

TEST(HttpClient, HeadPutAndPostCarryTheirBodiesAndLeaveNothingForTheNextRequest) {
    HttpTestServer server;
    server.on("/raw", [](HttpExchange &ex) { ex.reply(200, ex.request().method + ":" + ex.request().body); });
    Client client;
    Request q = get(server.url("/raw"));
    q.method = Method::Put;
    q.body = std::string(5000, 'x'); // above the size where curl would wait for 100-continue
    q.headers.add("Content-Type", "application/octet-stream");
    q.headers.add("Pragma", "no-cache");
    Response put = client.perform(q);
    ASSERT_TRUE(put.ok()) << put.errorText;
    EXPECT_EQ(put.body, "PUT:" + q.body);

    q.method = Method::Post;
    q.body = "<p>hi</p>";
    q.headers = {};
    q.headers.add("Content-Type", "text/html");
    EXPECT_EQ(client.perform(q).body, "POST:<p>hi</p>");

    Request plain = get(server.url("/raw"));
    EXPECT_EQ(client.perform(plain).body, "GET:");
    plain.method = Method::Head;
    Response head = client.perform(plain);
    EXPECT_TRUE(head.ok()) << head.errorText;
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reqs[0].header("Pragma"), "no-cache");
    EXPECT_EQ(reqs[0].header("Content-Length"), "5000");
    EXPECT_EQ(reqs[1].header("Content-Type"), "text/html");
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_FALSE(reqs[2].hasHeader("Content-Type"));
    EXPECT_FALSE(reqs[2].hasHeader("Content-Length"));
    EXPECT_EQ(reqs[3].method, "HEAD");
}

TEST(HttpClient, GzipAnswerIsDecodedOnlyWhenAskedFor) {
    const std::string doc = "<rss>" + std::string(100000, 'a') + "</rss>";
    HttpTestServer server;
    server.on("/gz", [&](HttpExchange &ex) { ex.replyGzip(200, doc); });
    Client client;
    Request q = get(server.url("/gz"));
    q.acceptEncoding = "gzip,identity";
    Response r = client.perform(q);
    ASSERT_TRUE(r.ok()) << r.errorText;
    EXPECT_EQ(r.body, doc);
    EXPECT_EQ(r.bytesReceived, doc.size());
    EXPECT_TRUE(r.decoded);
    EXPECT_EQ(r.headers.get("Content-Encoding"), "gzip");
    EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip,identity");

    // Enclosures and raw data ask for no encoding; a server that gzips anyway hands over its bytes.
    Response raw = client.perform(get(server.url("/gz")));
    ASSERT_TRUE(raw.ok()) << raw.errorText;
    EXPECT_FALSE(raw.decoded);
    EXPECT_EQ(raw.body, testsupport::gzipCompress(doc));
}

TEST(HttpClient, SizeCapStopsPlainChunkedAndInflatedBodies) {
    HttpTestServer server;
    server.on("/big", [](HttpExchange &ex) { ex.reply(200, std::string(20 << 20, 'x')); });
    server.on("/chunked", [](HttpExchange &ex) {
        ex.replyChunked(200, std::vector<std::string>(96, std::string(65536, 'y'))); // 6 MB, no length
    });
    // 64 MB of text that travels as about 64 KB.
    server.on("/bomb", [](HttpExchange &ex) { ex.replyGzip(200, std::string(64 << 20, 'z')); });
    server.on("/exact", [](HttpExchange &ex) { ex.reply(200, std::string(kFeedLimit, 'e')); });

    struct Case {
        const char *path;
        bool gzip;
    } cases[] = {{"/big", false}, {"/chunked", false}, {"/bomb", true}};
    Client client;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Request q = get(server.url(c.path));
        q.maxBodyBytes = kFeedLimit;
        if (c.gzip)
            q.acceptEncoding = "gzip,identity";
        Response r = client.perform(q);
        EXPECT_EQ(r.error, ErrorKind::SizeLimit);
        EXPECT_EQ(r.status, 200);
        EXPECT_LE(r.bytesReceived, kFeedLimit);
        EXPECT_LE(r.body.size(), kFeedLimit);
        EXPECT_NE(r.errorText.find("5242880"), std::string::npos) << r.errorText;
    }
    Request q = get(server.url("/exact"));
    q.maxBodyBytes = kFeedLimit;
    Response exact = client.perform(q);
    EXPECT_TRUE(exact.ok()) << exact.errorText;
    EXPECT_EQ(exact.bytesReceived, kFeedLimit);
}

TEST(HttpClient, RedirectIsReportedNotFollowed) {
    HttpTestServer server;
    server.on("/to", [](HttpExchange &ex) { ex.reply(200, "target"); });
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server.on("/from", [&, status](HttpExchange &ex) { ex.redirect(status, server.url("/to")); });
        Client client;
        Response r = client.perform(get(server.url("/from")));
        EXPECT_TRUE(r.ok()) << r.errorText;
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.headers.get("location"), server.url("/to"));
        EXPECT_EQ(r.effectiveUrl, server.url("/from"));
    }
    for (const auto &req : server.requests())
        EXPECT_EQ(req.path, "/from");
}

TEST(HttpClient, BasicAndDigestCredentialsAnswerTheChallenge) {
    HttpTestServer server;
    server.on("/basic", [](HttpExchange &ex) {
        if (ex.request().header("Authorization") == testsupport::basicAuthorization("alice", "s3cret"))
            ex.reply(200, "basic ok");
        else
            ex.reply(401, "who?", {{"WWW-Authenticate", "Basic realm=\"nyrvo\""}});
    });
    server.on("/digest", [](HttpExchange &ex) {
        if (testsupport::digestAuthorizationValid(ex.request(), "alice", "s3cret", "nyrvo"))
            ex.reply(200, "digest ok");
        else
            ex.reply(401, "who?",
                     {{"WWW-Authenticate",
                       "Digest realm=\"nyrvo\", qop=\"auth\", nonce=\"5f0e1d\", algorithm=MD5"}});
    });
    struct Case {
        const char *path;
        AuthScheme scheme;
        const char *body;
    } cases[] = {{"/digest?x=1", AuthScheme::Digest, "digest ok"}, {"/basic", AuthScheme::Basic, "basic ok"}};
    Client client;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Request q = get(server.url(c.path));
        Response challenge = client.perform(q);
        ASSERT_EQ(challenge.status, 401);
        AuthScheme scheme = authSchemeFromChallenge(challenge.headers.get("WWW-Authenticate"));
        EXPECT_EQ(scheme, c.scheme);

        q.userName = "alice";
        q.password = "wrong";
        q.auth = scheme;
        EXPECT_EQ(client.perform(q).status, 401);

        q.password = "s3cret";
        Response r = client.perform(q);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        q.auth = AuthScheme::Any;
        EXPECT_EQ(client.perform(q).body, c.body);

        // Credentials before the host travel as credentials, never in the request line.
        Request inUrl = get(server.url(c.path));
        inUrl.url.replace(inUrl.url.find("127.0.0.1"), 0, "alice:s3cret@");
        inUrl.auth = scheme;
        Response viaUrl = client.perform(inUrl);
        EXPECT_EQ(viaUrl.status, 200);
        EXPECT_EQ(viaUrl.effectiveUrl.find("s3cret"), std::string::npos) << viaUrl.effectiveUrl;
    }
    for (const auto &req : server.requests())
        EXPECT_EQ(req.target.find("alice"), std::string::npos);
    EXPECT_EQ(authSchemeFromChallenge("NTLM "), AuthScheme::None);
    EXPECT_EQ(authSchemeFromChallenge("Digest realm=\"a\", Basic realm=\"a\""), AuthScheme::Basic);
}

TEST(HttpClient, ProxyCarriesTheRequestUnlessTheAddressIsBypassed) {
    HttpTestServer origin;
    origin.on("/feed", [](HttpExchange &ex) { ex.reply(200, "from origin"); });
    HttpTestServer proxy;
    proxy.enableProxy(std::make_pair(std::string("puser"), std::string("ppass")));

    Client client;
    Request q = get(origin.url("/feed"));
    q.proxy.host = "127.0.0.1";
    q.proxy.port = proxy.port();
    q.proxy.userName = "puser";
    q.proxy.password = "ppass";
    q.proxy.bypass = {"example.org", "localhost"};
    Response r = client.perform(q);
    ASSERT_TRUE(r.ok()) << r.errorText;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "from origin");
    auto proxied = proxy.requests();
    ASSERT_FALSE(proxied.empty());
    EXPECT_EQ(proxied.back().target, origin.url("/feed")) << "absolute form";
    EXPECT_EQ(proxied.back().header("Proxy-Authorization"),
              testsupport::basicAuthorization("puser", "ppass"));
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_FALSE(origin.requests()[0].hasHeader("Proxy-Authorization"));

    // A name that cannot resolve here is the proxy's business: the request must reach it.
    Request far = q;
    far.url = "http://feeds.nyrvo.invalid/rss";
    Response farAnswer = client.perform(far);
    EXPECT_EQ(farAnswer.status, 502) << farAnswer.errorText;
    EXPECT_EQ(proxy.requests().back().target, "http://feeds.nyrvo.invalid/rss");

    const std::size_t seenByProxy = proxy.requests().size();
    for (const std::string &item : std::vector<std::string>{"127.0.0.1:" + std::to_string(origin.port()),
                                                            "HTTP://127.0.0.1", "/feed"}) {
        SCOPED_TRACE(item);
        Request direct = q;
        direct.proxy.bypass = {"example.org", item};
        Response d = client.perform(direct);
        EXPECT_TRUE(d.ok()) << d.errorText;
        EXPECT_EQ(d.body, "from origin");
    }
    EXPECT_EQ(proxy.requests().size(), seenByProxy);
    EXPECT_EQ(origin.requests().size(), 4u);

    // https goes through the proxy's tunnel, the certificate still checked end to end.
    const auto &certs = TestCertificates::get();
    HttpTestServer secure(certs.server);
    secure.on("/feed", [](HttpExchange &ex) { ex.reply(200, "from secure origin"); });
    Request tls = q;
    tls.url = secure.url("/feed");
    tls.caFile = certs.caFile.string();
    Response tunnelled = client.perform(tls);
    EXPECT_TRUE(tunnelled.ok()) << tunnelled.errorText;
    EXPECT_EQ(tunnelled.body, "from secure origin");
    EXPECT_EQ(proxy.requests().back().method, "CONNECT");
    EXPECT_EQ(proxy.requests().back().target, "127.0.0.1:" + std::to_string(secure.port()));
    tls.caFile.clear();
    EXPECT_EQ(client.perform(tls).error, ErrorKind::Tls);

    Request wrong = q;
    wrong.proxy.password = "nope";
    EXPECT_EQ(client.perform(wrong).status, 407);

    // Only the request's own setting counts: the environment's proxy variables neither add a proxy
    // nor bypass the configured one.
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    testsupport::ScopedEnv httpProxy("http_proxy", proxyUrl), allProxy("ALL_PROXY", proxyUrl),
        noProxy("no_proxy", "127.0.0.1");
    const std::size_t before = proxy.requests().size();
    EXPECT_EQ(client.perform(get(origin.url("/feed"))).body, "from origin");
    EXPECT_EQ(proxy.requests().size(), before);
    EXPECT_EQ(client.perform(q).body, "from origin");
    EXPECT_GT(proxy.requests().size(), before);
}

TEST(HttpClient, TlsAcceptsTheTestCaAndRefusesOtherCertificates) {
    const auto &certs = TestCertificates::get();
    struct Case {
        const char *name;
        testsupport::TlsFiles files;
        bool trustTestCa;
        bool accepted;
    } cases[] = {
        {"signed by the test CA", certs.server, true, true},
        {"test CA not trusted", certs.server, false, false},
        {"self-signed", certs.selfSigned, true, false},
        {"certificate for another host", certs.otherHost, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(c.files);
        server.on("/feed", [](HttpExchange &ex) { ex.reply(200, "secret feed"); });
        Client client;
        Request q = get(server.url("/feed"));
        if (c.trustTestCa)
            q.caFile = certs.caFile.string();
        Response r = client.perform(q);
        if (c.accepted) {
            EXPECT_TRUE(r.ok()) << r.errorText;
            EXPECT_EQ(r.body, "secret feed");
        } else {
            EXPECT_EQ(r.error, ErrorKind::Tls) << errorKindName(r.error) << ": " << r.errorText;
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(r.errorText.empty());
            EXPECT_TRUE(r.body.empty());
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

TEST(HttpClient, TransportFailuresAreClassified) {
    HttpTestServer server;
    server.on("/reset", [](HttpExchange &ex) { ex.closeAbruptly(); });
    server.on("/nothing", [](HttpExchange &ex) { ex.sendRaw(""); });
    server.on("/garbage", [](HttpExchange &ex) {
        ex.sendRaw("SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03 not http at all\r\n");
    });
    server.on("/stall", [](HttpExchange &ex) { ex.pause(std::chrono::seconds(30)); });
    server.on("/cut-chunked", [](HttpExchange &ex) {
        ex.replyChunked(200, {"<rss><channel>", "<item>"}, {}, true);
    });
    server.on("/cut-length", [](HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<rss>only part");
    });
    server.on("/bad-gzip", [](HttpExchange &ex) {
        ex.reply(200, "this is not gzip at all", {{"Content-Encoding", "gzip"}});
    });
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/feed";
    struct Case {
        std::string url;
        ErrorKind kind;
        long status;
    } cases[] = {
        {refused, ErrorKind::Socket, 0},
        {"http://feeds.nyrvo.invalid/rss", ErrorKind::Socket, 0},
        {server.url("/reset"), ErrorKind::Socket, 0},
        {server.url("/stall"), ErrorKind::Socket, 0},
        {server.url("/nothing"), ErrorKind::NoStatus, 0},
        {server.url("/garbage"), ErrorKind::NoStatus, 0},
        {server.url("/cut-chunked"), ErrorKind::Truncated, 200},
        {server.url("/cut-length"), ErrorKind::Truncated, 200},
        {server.url("/bad-gzip"), ErrorKind::Truncated, 200},
    };
    Client client;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Request q = get(c.url);
        q.readTimeoutMs = 1000;
        q.acceptEncoding = "gzip";
        Response r = client.perform(q);
        EXPECT_EQ(r.error, c.kind) << errorKindName(r.error) << ": " << r.errorText;
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.errorText.empty());
    }
    // The client stays usable after every failure.
    server.on("/fine", [](HttpExchange &ex) { ex.reply(200, "fine"); });
    EXPECT_EQ(client.perform(get(server.url("/fine"))).body, "fine");
}

TEST(HttpClient, ProgressCallbackSinkAndCancelStopASlowTransfer) {
    HttpTestServer server;
    server.on("/slow",
              [](HttpExchange &ex) { ex.trickle(200, std::string(600, 's'), std::chrono::seconds(1)); });
    Client client;

    Request q = get(server.url("/slow"));
    std::uint64_t seenTotal = 0;
    q.progress = [&](std::uint64_t received, std::uint64_t total) {
        seenTotal = total;
        return received < 1;
    };
    Response r = client.perform(q);
    EXPECT_EQ(r.error, ErrorKind::Aborted) << r.errorText;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(seenTotal, 600u);

    Request bySink = get(server.url("/slow"));
    std::string got;
    bySink.sink = [&](const char *data, std::size_t n) {
        got.append(data, n);
        return false;
    };
    EXPECT_EQ(client.perform(bySink).error, ErrorKind::Aborted);
    EXPECT_EQ(got, "s");

    Request throwing = get(server.url("/slow"));
    throwing.sink = [](const char *, std::size_t) -> bool { throw std::runtime_error("disk full"); };
    Response thrown = client.perform(throwing);
    EXPECT_EQ(thrown.error, ErrorKind::Aborted);
    EXPECT_NE(thrown.errorText.find("disk full"), std::string::npos) << thrown.errorText;

    Request byCancel = get(server.url("/slow"));
    std::atomic<bool> firstByte{false};
    byCancel.sink = [&](const char *, std::size_t) {
        firstByte = true;
        return true;
    };
    std::thread stopper([&] {
        while (!firstByte)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.cancel();
    });
    Response cancelled = client.perform(byCancel);
    stopper.join();
    EXPECT_EQ(cancelled.error, ErrorKind::Aborted) << cancelled.errorText;

    // A cancel holds until the owner prepares a new request, so one made just before a transfer is
    // not lost.
    server.on("/fine", [](HttpExchange &ex) { ex.reply(200, "fine"); });
    EXPECT_EQ(client.perform(get(server.url("/fine"))).error, ErrorKind::Aborted);
    client.clearCancel();
    EXPECT_TRUE(client.perform(get(server.url("/fine"))).ok());
    Client fresh;
    fresh.cancel();
    EXPECT_EQ(fresh.perform(get(server.url("/fine"))).error, ErrorKind::Aborted);
}

TEST(HttpClient, BodyStreamsIntoTheCallersFile) {
    const std::string doc(300000, 'f');
    HttpTestServer server;
    server.on("/enclosure.mp3", [&](HttpExchange &ex) { ex.reply(200, doc); });
    testsupport::TempDir dir;
    {
        std::ofstream out(dir / "part", std::ios::binary);
        Request q = get(server.url("/enclosure.mp3"));
        q.sink = [&](const char *data, std::size_t n) { return static_cast<bool>(out.write(data, n)); };
        Response r = Client().perform(q);
        ASSERT_TRUE(r.ok()) << r.errorText;
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.bytesReceived, doc.size());
    }
    EXPECT_EQ(testsupport::readFile(dir / "part"), doc);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    HttpTestServer server;
    const std::string port = std::to_string(server.port());
    Client client;
    for (const std::string &url :
         std::vector<std::string>{"file:///etc/passwd?http://", "FILE:///etc/passwd",
                                  "ftp://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/",
                                  "dict://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/feed"}) {
        SCOPED_TRACE(url);
        Response r = client.perform(get(url));
        EXPECT_EQ(r.error, ErrorKind::BadUrl) << r.errorText;
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(HttpClient, CredentialsNeverShowInReportedAddressesOrErrors) {
    Client client;
    const std::string url = "http://alice:s3cret-pw@127.0.0.1:" + std::to_string(closedPort()) + "/feed";
    Request q = get(url);
    q.auth = AuthScheme::Basic;
    Response r = client.perform(q);
    EXPECT_EQ(r.error, ErrorKind::Socket);
    for (const std::string &text : {r.effectiveUrl, r.errorText}) {
        EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
        EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    }

    struct Case {
        const char *in;
        const char *masked;
        const char *stripped;
    } cases[] = {
        {"http://alice:pw@host/feed?a=b", "http://***@host/feed?a=b", "http://host/feed?a=b"},
        {"https://alice@host:8080", "https://***@host:8080", "https://host:8080"},
        {"http://host/path@x", "http://host/path@x", "http://host/path@x"},
        {"http://a:b@c@host/", "http://***@host/", "http://host/"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(maskUrlCredentials(c.in), c.masked);
        EXPECT_EQ(stripUrlCredentials(c.in), c.stripped);
    }
    EXPECT_EQ(maskUrlCredentials("Failed to connect to http://u:p@h/x and ftp://v:q@k/"),
              "Failed to connect to http://***@h/x and ftp://***@k/");
}
