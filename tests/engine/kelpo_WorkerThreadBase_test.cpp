#include "kelpo_WorkerThreadBase.h"

#include "kelpo_Utilities.h"
#include "kelpo_extclasses.h"

#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kelpo;
using testsupport::HttpExchange;
using testsupport::HttpTestServer;
using testsupport::TempDir;
using testsupport::TestCertificates;

namespace fs = std::filesystem;

namespace {

// What ProcessResult saw; the payload itself is freed when it returns.
struct Result {
    int phase = -1;
    bool failed = false;
    int32_t code = 0;
    std::string error, url, body, lastModified, etag, contentType, contentEncoding, server, userName,
        password, fileName;
    int32_t contentLength = 0;
    bool hasStream = false;
    bool fileExisted = false;
    TStream *stream = nullptr;
    void *userData = nullptr;
};

struct Job {
    TQueueJobTypes type = CfeedOperation;
    int32_t id = 1; // a stored feed
    std::string url, ifModifiedSince, etag, userName, password, folder, fileName;
    void *userData = nullptr;
};

class TestWorker : public TkelpoWorkerThreadBase {
public:
    explicit TestWorker(TkelpoWorkerEnvironment env = {}) : TkelpoWorkerThreadBase(std::move(env)) {}
    ~TestWorker() override {
        StopAndTerminate();
        WaitFor();
    }

    // One job as the worker loop starts it.
    std::vector<Result> run(const Job &job) {
        {
            std::lock_guard<std::mutex> lock(m);
            results.clear();
        }
        FeedId = job.id;
        JobUrl = job.url;
        TargetFolder = job.folder;
        SetCurrentJobType(job.type);
        SendRequest(job.url, job.ifModifiedSince, job.etag, job.userName, job.password, job.folder,
                    job.fileName, job.userData, nullptr);
        SetCurrentJobType(CNoJob);
        std::lock_guard<std::mutex> lock(m);
        return results;
    }
    Result runOne(const Job &job) {
        std::vector<Result> r = run(job);
        EXPECT_EQ(r.size(), 1u) << job.url;
        return r.empty() ? Result{} : r.back();
    }

    bool GetJobProxy(uint8_t &flag, std::string &server, int32_t &port, std::string &password,
                     std::string &userName) override {
        TkelpoWorkerThreadBase::GetJobProxy(flag, server, port, password, userName);
        return noProxyForJobs; // as the synchronisation's own transfer thread does
    }

    std::function<void()> body;
    std::function<void(int phase, const std::string &fileName)> onResult;
    bool noProxyForJobs = false;
    std::mutex m;
    std::vector<Result> results;

protected:
    void Execute() override {
        if (body)
            body();
    }
    void ProcessResult(TkelpoTrdJobPropClass *payload, void *userData, int phase, TFeedProperty *) override {
        Result r;
        r.phase = phase;
        r.failed = payload->Failed;
        r.code = payload->ResultCode;
        r.error = payload->ErrorMessage;
        r.url = payload->Url;
        r.lastModified = payload->LastModified;
        r.etag = payload->ETag;
        r.contentType = payload->ContentType;
        r.contentEncoding = payload->ContentEncoding;
        r.server = payload->Server;
        r.userName = payload->UserName;
        r.password = payload->Password;
        r.fileName = payload->FileName;
        r.contentLength = payload->ContentLength;
        r.hasStream = payload->Stream != nullptr;
        r.stream = payload->Stream;
        r.userData = userData;
        r.fileExisted = !r.fileName.empty() && fs::exists(r.fileName);
        if (payload->Stream && phase != 1)
            r.body = payload->Stream->ReadAllBytes();
        if (onResult)
            onResult(phase, r.fileName);
        std::lock_guard<std::mutex> lock(m);
        results.push_back(std::move(r));
    }
};

Job feed(int32_t id, std::string url, std::string ifModifiedSince = {}, std::string etag = {},
         std::string userName = {}, std::string password = {}) {
    Job j;
    j.id = id;
    j.url = std::move(url);
    j.ifModifiedSince = std::move(ifModifiedSince);
    j.etag = std::move(etag);
    j.userName = std::move(userName);
    j.password = std::move(password);
    return j;
}

Job enclosure(int32_t id, std::string url, std::string folder, std::string fileName) {
    Job j;
    j.type = CgetEnclosure;
    j.id = id;
    j.url = std::move(url);
    j.folder = std::move(folder);
    j.fileName = std::move(fileName);
    return j;
}

Job rawData(std::string url, THttpRawDataReq *record) {
    Job j;
    j.type = CgetRawData;
    j.id = 0;
    j.url = std::move(url);
    j.userData = record;
    return j;
}

// A port nobody listens on.
int closedPort() {
    HttpTestServer s;
    int port = s.port();
    s.stop();
    return port;
}

std::vector<std::string> filesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// TZ for one test: the zone decides nothing in an HTTP date.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *zone) : env_("TZ", std::string(zone)) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    testsupport::ScopedEnv env_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Conditional requests and the fixed headers

TEST(WorkerThreadBase, StoredValidatorsComeBackAsTheSameInstantAndA304IsNoFailure) {
    const std::string lastModified = "Tue, 15 Dec 2026 23:30:05 GMT";
    HttpTestServer server;
    server.on("/feed", [&](HttpExchange &ex) {
        const auto &r = ex.request();
        if (r.header("If-None-Match") == "\"v1\"" && r.header("If-Modified-Since") == lastModified)
            ex.reply(304, {}, {{"ETag", "\"v1\""}});
        else
            ex.reply(200, "<rss/>",
                     {{"ETag", "\"v1\""},
                      {"Last-Modified", lastModified},
                      {"Content-Type", "application/rss+xml"},
                      {"Server", "test-server"}});
    });
    // Before: the stored time was a local time labelled GMT, so outside UTC the server never saw its own
    // date.
    ScopedTimeZone zone("Asia/Kolkata");
    TestWorker worker;
    Result first = worker.runOne(feed(3, server.url("/feed")));
    EXPECT_FALSE(first.failed) << first.error;
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(first.body, "<rss/>");
    EXPECT_EQ(first.lastModified, lastModified);
    EXPECT_EQ(first.etag, "\"v1\"");
    EXPECT_EQ(first.contentType, "application/rss+xml");
    EXPECT_EQ(first.server, "test-server");
    EXPECT_EQ(first.contentLength, 6);
    EXPECT_EQ(first.url, server.url("/feed"));

    // What the store keeps and what the next update sends.
    TDateTime stored = 0;
    ASSERT_TRUE(ParseHttpDate(first.lastModified, stored));
    EXPECT_DOUBLE_EQ(stored, EncodeDateTime(2026, 12, 15, 23, 30, 5, 0));
    worker.SetUserAgent(Format(cUserAgentFormat, "Nyrvo 0.1"));
    Result second = worker.runOne(feed(3, server.url("/feed"), FormatHttpDate(stored), first.etag));
    EXPECT_EQ(second.code, 304);
    EXPECT_FALSE(second.failed) << second.error;
    EXPECT_EQ(second.error, "HTTP/1.1 304 Not Modified");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto &r : reqs) {
        EXPECT_EQ(r.header("Accept"), "*/*");
        EXPECT_EQ(r.header("Accept-Charset"), "ISO-8859-1,utf-8;q=0.7,*;q=0.7");
        EXPECT_EQ(r.header("Accept-Encoding"), "gzip,identity");
    }
    EXPECT_FALSE(reqs[0].hasHeader("If-Modified-Since"));
    EXPECT_FALSE(reqs[0].hasHeader("If-None-Match"));
    EXPECT_EQ(reqs[0].header("User-Agent"), "Kelpo");
    EXPECT_EQ(reqs[1].header("If-Modified-Since"), lastModified);
    EXPECT_EQ(reqs[1].header("If-None-Match"), "\"v1\"");
    EXPECT_EQ(reqs[1].header("User-Agent"), "Nyrvo 0.1 (Powered by Kelpo)");

    // An enclosure needs its file: a 304 for one is a failure, and no file stays behind.
    server.on("/ep.mp3", [](HttpExchange &ex) { ex.reply(304); });
    TempDir folder;
    std::vector<Result> r = worker.run(enclosure(5, server.url("/ep.mp3"), folder.path().string(), "ep.mp3"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[1].failed);
    EXPECT_EQ(r[1].code, 304);
    EXPECT_EQ(r[1].error, "HTTP/1.1 304 Not Modified");
    EXPECT_TRUE(filesIn(folder.path()).empty());

    EXPECT_EQ(worker.GetConnectTimeout(), 55000);
    EXPECT_EQ(worker.GetReadTimeout(), 55000);
    worker.SetConnectTimeout(0);
    EXPECT_EQ(worker.GetConnectTimeout(), 55000) << "0 or less is ignored";
}

TEST(WorkerThreadBase, HttpDatesInEveryFormNameOneUtcInstant) {
    ScopedTimeZone zone("America/New_York");
    const TDateTime instant = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
    struct Case {
        const char *text;
        bool ok;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},  {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sun Nov  6 08:49:37 1994", true},       {"Sun, 06 Nov 1994 09:49:37 +0100", true},
        {"06 Nov 1994 08:49:37 UTC", true},       {"Sun, 06 Nov 1994 08:49:37 EST5", false},
        {"1994-11-06T08:49:37Z", false},          {"", false},
        {"Sun, 31 Feb 1994 08:49:37 GMT", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TDateTime t = -1;
        EXPECT_EQ(ParseHttpDate(c.text, t), c.ok);
        if (c.ok) {
            EXPECT_NEAR(t, instant, 0.5 / 86400);
        }
    }
    EXPECT_EQ(FormatHttpDate(instant), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHttpDate(EncodeDateTime(2026, 1, 1, 0, 0, 0, 0) - 0.4 / 86400),
              "Thu, 01 Jan 2026 00:00:00 GMT");
}

// ---------------------------------------------------------------------------------------------
// gzip and the feed limit

TEST(WorkerThreadBase, GzipFeedArrivesDecodedAndTheLimitCapsTheDecodedSize) {
    const std::string document = "<rss>" + std::string(100000, 'n') + "</rss>";
    const std::string bomb = testsupport::readFile(testsupport::dataFile("feed_gzip_bomb.gz"));
    HttpTestServer server;
    server.on("/gz", [&](HttpExchange &ex) { ex.replyGzip(200, document); });
    // 16 MB of zeros that travel as 16 KB.
    server.on("/bomb", [&](HttpExchange &ex) { ex.reply(200, bomb, {{"Content-Encoding", "gzip"}}); });
    server.on("/big", [](HttpExchange &ex) { ex.reply(200, std::string(20 << 20, 'x')); });
    server.on("/chunked", [](HttpExchange &ex) {
        ex.replyChunked(200, std::vector<std::string>(96, std::string(65536, 'y'))); // 6 MB, no length
    });
    server.on("/exact", [](HttpExchange &ex) { ex.reply(200, std::string(cFeedSizeLimit, 'e')); });

    TestWorker worker;
    Result gz = worker.runOne(feed(1, server.url("/gz")));
    EXPECT_FALSE(gz.failed) << gz.error;
    EXPECT_EQ(gz.body, document);
    EXPECT_EQ(gz.contentEncoding, "gzip");
    EXPECT_EQ(gz.contentLength, static_cast<int32_t>(document.size())) << "the decoded length";

    struct Case {
        const char *path;
        const char *message; // empty: any size above the limit
    } cases[] = {
        {"/big", "Feed size (20971520 bytes) too large. Quata size 5242880 bytes"},
        {"/chunked", ""},
        {"/bomb", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Result r = worker.runOne(feed(1, server.url(c.path)));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.code, 200);
        EXPECT_LE(r.body.size(), static_cast<size_t>(cFeedSizeLimit));
        if (*c.message) {
            EXPECT_EQ(r.error, c.message);
        } else {
            long long size = 0;
            ASSERT_EQ(std::sscanf(r.error.c_str(),
                                  "Feed size (%lld bytes) too large. Quata size 5242880 bytes", &size),
                      1)
                << r.error;
            EXPECT_GT(size, cFeedSizeLimit);
        }
    }
    Result exact = worker.runOne(feed(1, server.url("/exact")));
    EXPECT_FALSE(exact.failed) << exact.error;
    EXPECT_EQ(exact.contentLength, cFeedSizeLimit);

    // The limit is the feeds'; a raw-data request takes the whole answer.
    TMemoryStream sink;
    THttpRawDataReq rec;
    rec.Stream = &sink;
    Result raw = worker.runOne(rawData(server.url("/big"), &rec));
    EXPECT_FALSE(raw.failed) << raw.error;
    EXPECT_EQ(sink.Size(), 20 << 20);
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST(WorkerThreadBase, RedirectsOf301To308AreFollowedThreeTimesAndTheFourthFails) {
    HttpTestServer server;
    const std::string base = server.url("");
    server.on("/feeds/target.xml", [](HttpExchange &ex) { ex.reply(200, "target"); });
    server.on("/dir/target.xml", [](HttpExchange &ex) { ex.reply(200, "dir target"); });
    server.on("/r301", [](HttpExchange &ex) { ex.redirect(301, "/feeds/target.xml"); });
    server.on("/dir/r302", [](HttpExchange &ex) { ex.redirect(302, "target.xml"); });
    server.on("/r307", [base](HttpExchange &ex) { ex.redirect(307, base + "/feeds/target.xml"); });
    server.on("/r303", [](HttpExchange &ex) { ex.redirect(303, "/feeds/target.xml"); });
    server.on("/r308", [](HttpExchange &ex) { ex.redirect(308, "/feeds/target.xml"); });
    server.on("/hop0", [](HttpExchange &ex) { ex.redirect(302, "/hop1"); });
    server.on("/hop1", [](HttpExchange &ex) { ex.redirect(307, "/hop2"); });
    server.on("/hop2", [](HttpExchange &ex) { ex.redirect(301, "/hop3"); });
    server.on("/hop3", [](HttpExchange &ex) { ex.redirect(302, "/feeds/target.xml"); });
    server.on("/loop", [](HttpExchange &ex) { ex.redirect(302, "/loop"); });
    server.on("/to-file", [](HttpExchange &ex) { ex.redirect(302, "file:///etc/passwd"); });

    struct Case {
        const char *path;
        bool failed;
        int32_t code;
        const char *body;
        std::string payloadUrl;
        const char *message;
    } cases[] = {
        {"/r301", false, 200, "target", base + "/feeds/target.xml", ""},
        {"/dir/r302", false, 200, "dir target", base + "/dir/r302", ""},
        {"/r307", false, 200, "target", base + "/r307", ""},
        {"/r303", false, 200, "target", base + "/r303", ""},
        {"/r308", false, 200, "target", base + "/feeds/target.xml", ""},
        {"/hop1", false, 200, "target", base + "/hop3", ""}, // three redirects, one of them permanent
        {"/hop0", true, 302, "", base + "/hop0", "Max redirects exceeded ! Max. 4"},
        {"/loop", true, 302, "", base + "/loop", "Max redirects exceeded ! Max. 4"},
        {"/to-file", true, 302, "", base + "/to-file", "refused"},
    };
    TestWorker worker;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        Result r = worker.runOne(feed(1, server.url(c.path)));
        EXPECT_EQ(r.failed, c.failed) << r.error;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.url, c.payloadUrl);
        if (*c.message) {
            EXPECT_TRUE(contains(r.error, c.message)) << r.error;
        }
    }
    // A 301 or a 308 also moves the job's address; a 302 or a 303 does not.
    for (const char *path : {"/r301", "/r308"}) {
        worker.runOne(feed(1, server.url(path)));
        EXPECT_EQ(worker.JobUrl, base + "/feeds/target.xml") << path;
        EXPECT_TRUE(worker.PermanentRedirect) << path;
    }
    worker.runOne(feed(1, server.url("/r303")));
    EXPECT_EQ(worker.JobUrl, base + "/r303");
    EXPECT_FALSE(worker.PermanentRedirect);
    // An upload answered with 303 fetches the target with a GET.
    server.on("/upload", [](HttpExchange &ex) {
        if (ex.request().method == "POST")
            ex.redirect(303, "/feeds/target.xml");
        else
            ex.reply(405);
    });
    TMemoryStream upload(std::string("upload body"));
    THttpRawDataReq rec;
    rec.Method = 2;
    rec.Stream = &upload;
    Result posted = worker.runOne(rawData(server.url("/upload"), &rec));
    EXPECT_FALSE(posted.failed) << posted.error;
    EXPECT_EQ(posted.code, 200);
    EXPECT_EQ(server.requests().back().method, "GET");
    EXPECT_EQ(server.requests().back().path, "/feeds/target.xml");
    worker.runOne(feed(1, server.url("/loop")));
    EXPECT_EQ(worker.RedirectCount, 4);
}

TEST(WorkerThreadBase, RedirectTargetsResolveAgainstTheCurrentAddress) {
    struct Case {
        const char *current, *location, *expected;
    } cases[] = {
        {"http://h:8080/a/b.xml", "/c/d.xml", "http://h:8080/c/d.xml"},
        {"http://h:8080/a/b.xml", "d.xml", "http://h:8080/a/d.xml"},
        {"http://h/a/b.xml", "../c.xml?x=1#frag", "http://h/c.xml?x=1"},
        {"http://h/a/b.xml", "?page=2", "http://h/a/b.xml?page=2"},
        {"http://h/a/b.xml", "//other/x", "http://other/x"},
        {"http://h/a/", "http://other:81/x?y", "http://other:81/x?y"},
        {"http://h/a", "HTTP://other/x", "http://other/x"},
        {"http://h/a", "http://u:p@other/x", "http://other/x"},
        {"https://h/a", "http://other/x", "http://other/x"},
        {"http://h", "x.xml", "http://h/x.xml"},
        {"http://h/a/b", "  /c  ", "http://h/c"},
        {"not an address", "/x", "not an address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.current) + " + " + c.location);
        EXPECT_EQ(TkelpoWorkerThreadBase::ResolveRedirect(c.current, c.location), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Credentials

TEST(WorkerThreadBase, CredentialsBeforeTheHostAreTakenOutOfTheAddress) {
    struct Case {
        const char *url, *user, *password, *rest;
    } cases[] = {
        {"http://bob:secret@h/feed", "bob", "secret", "http://h/feed"},
        {"http://bob@h/feed", "bob", "", "http://h/feed"},
        {"https://u:p@ss@h:81/x?q=@", "u", "p@ss", "https://h:81/x?q=@"},
        {"http://b%40b:p%3Ass@h/", "b@b", "p:ss", "http://h/"},
        {"http://h/path/@x", "", "", "http://h/path/@x"},
        {"h/feed", "", "", "h/feed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string url = c.url, user = "old", password = "old";
        TkelpoWorkerThreadBase::ExtractUrlCredentials(url, user, password);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(url, c.rest);
    }
}

TEST(WorkerThreadBase, BasicAndDigestAreChosenByTheChallengeAndAskedForThroughTheEvent) {
    HttpTestServer server;
    server.on("/basic", [](HttpExchange &ex) {
        if (ex.request().header("Authorization") == testsupport::basicAuthorization("alice", "wonder"))
            ex.reply(200, "basic ok");
        else
            ex.reply(401, "who?", {{"WWW-Authenticate", "Basic realm=\"feeds\""}});
    });
    server.on("/digest", [](HttpExchange &ex) {
        if (testsupport::digestAuthorizationValid(ex.request(), "alice", "wonder", "feeds"))
            ex.reply(200, "digest ok");
        else
            ex.reply(401, "who?",
                     {{"WWW-Authenticate",
                       "Digest realm=\"feeds\", qop=\"auth\", nonce=\"5f0e1d\", algorithm=MD5"}});
    });
    server.on("/ntlm", [](HttpExchange &ex) { ex.reply(401, "who?", {{"WWW-Authenticate", "NTLM"}}); });

    struct Asked {
        TFeedOpType op;
        std::string url, user;
        int32_t item;
        TQueueJobTypes type;
    };
    std::vector<Asked> asked;
    std::string giveUser = "alice", givePassword = "wonder";
    TestWorker worker;
    worker.OnHttpAuthenticate = [&](uint32_t threadId, TFeedOpType op, const std::string &url, int32_t item,
                                    TQueueJobTypes type, std::string &user, std::string &password) {
        EXPECT_EQ(threadId, worker.ThreadID());
        asked.push_back({op, url, user, item, type});
        user = giveUser;
        password = givePassword;
    };
    struct Case {
        const char *path;
        int32_t id;
        TFeedOpType op;
        const char *body;
    } cases[] = {{"/basic", 9, cUpdate, "basic ok"}, {"/digest?x=1", -1, cInsert, "digest ok"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        asked.clear();
        Result r = worker.runOne(feed(c.id, server.url(c.path)));
        EXPECT_FALSE(r.failed) << r.error;
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.userName, "alice");
        EXPECT_EQ(r.password, EncodeFeedPassword("wonder")) << "scrambled, ready to store";
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].op, c.op);
        EXPECT_EQ(asked[0].url, server.url(c.path));
        EXPECT_EQ(asked[0].item, c.id);
        EXPECT_EQ(asked[0].type, CfeedOperation);
        EXPECT_TRUE(worker.JobPassword.empty()) << "credentials do not outlive the request";
    }

    // Wrong answers: asked again a few times, then the 401 stands.
    for (const char *path : {"/basic", "/digest"}) {
        SCOPED_TRACE(path);
        asked.clear();
        int round = 0;
        worker.OnHttpAuthenticate = [&](uint32_t, TFeedOpType, const std::string &, int32_t, TQueueJobTypes,
                                        std::string &user, std::string &password) {
            asked.push_back({});
            user = "alice";
            password = "wrong" + std::to_string(++round);
        };
        Result r = worker.runOne(feed(9, server.url(path)));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.code, 401);
        EXPECT_GE(asked.size(), 2u);
        EXPECT_LE(asked.size(), 4u);
    }
    // Stored credentials without a handler: tried once; a scheme the client cannot answer is not tried.
    worker.OnHttpAuthenticate = nullptr;
    const size_t before = server.requests().size();
    Result stored = worker.runOne(feed(9, server.url("/basic"), "", "", "alice", "wonder"));
    EXPECT_FALSE(stored.failed) << stored.error;
    Result wrong = worker.runOne(feed(9, server.url("/basic"), "", "", "alice", "nope"));
    EXPECT_EQ(wrong.code, 401);
    Result ntlm = worker.runOne(feed(9, server.url("/ntlm"), "", "", "alice", "wonder"));
    EXPECT_EQ(ntlm.code, 401);
    EXPECT_LE(server.requests().size() - before, 2u + 3u + 1u);
}

TEST(WorkerThreadBase, CredentialsStayOutOfAddressesAndMessagesAndNeverLeaveTheirOrigin) {
    HttpTestServer elsewhere;
    elsewhere.on("/landing", [](HttpExchange &ex) { ex.reply(200, "elsewhere"); });
    const std::string elsewhereUrl = elsewhere.url("/landing");
    const std::string authorization = testsupport::basicAuthorization("bob", "s3cr3t!");
    HttpTestServer server;
    auto guarded = [&](std::function<void(HttpExchange &)> then) {
        return [&, then](HttpExchange &ex) {
            if (ex.request().header("Authorization") == authorization)
                then(ex);
            else
                ex.reply(401, "who?", {{"WWW-Authenticate", "Basic realm=\"feeds\""}});
        };
    };
    server.on("/feed", guarded([](HttpExchange &ex) { ex.reply(200, "<rss/>"); }));
    server.on("/here", guarded([](HttpExchange &ex) { ex.redirect(302, "/feed"); }));
    server.on("/away", guarded([&](HttpExchange &ex) { ex.redirect(302, elsewhereUrl); }));
    server.on("/moved", [&](HttpExchange &ex) {
        ex.redirect(301, "http://mallory:planted@" + elsewhereUrl.substr(7));
    });

    std::vector<std::string> eventUrls;
    TestWorker worker;
    worker.OnHttpReqBegin = [&](uint32_t, int32_t, const std::string &url, TQueueJobTypes) {
        eventUrls.push_back(url);
    };
    worker.OnHttpReqEnd = [&](uint32_t, int32_t, const std::string &url, TQueueJobTypes, int32_t) {
        eventUrls.push_back(url);
    };
    auto withCredentials = [](std::string url) {
        return url.insert(url.find("127.0.0.1"), "bob:s3cr3t%21@");
    };

    // A feed being added brings its credentials in its address.
    Result added = worker.runOne(feed(-1, withCredentials(server.url("/feed"))));
    EXPECT_FALSE(added.failed) << added.error;
    EXPECT_EQ(added.url, server.url("/feed"));
    EXPECT_EQ(added.userName, "bob");
    EXPECT_EQ(added.password, EncodeFeedPassword("s3cr3t!"));
    EXPECT_EQ(worker.JobUrl, server.url("/feed"));

    // A redirect on the same origin keeps them, one to another origin drops them.
    Result here = worker.runOne(feed(4, server.url("/here"), "", "", "bob", "s3cr3t!"));
    EXPECT_EQ(here.body, "<rss/>");
    Result away = worker.runOne(feed(4, server.url("/away"), "", "", "bob", "s3cr3t!"));
    EXPECT_FALSE(away.failed) << away.error;
    EXPECT_EQ(away.body, "elsewhere");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_FALSE(elsewhere.requests()[0].hasHeader("Authorization"));

    // Credentials planted in a location are not taken either.
    Result planted = worker.runOne(feed(4, server.url("/moved")));
    EXPECT_EQ(planted.body, "elsewhere");
    EXPECT_EQ(planted.url, elsewhereUrl);
    EXPECT_FALSE(elsewhere.requests().back().hasHeader("Authorization"));

    // Failures name the address without them.
    const std::string dead = "http://bob:s3cr3t%21@127.0.0.1:" + std::to_string(closedPort()) + "/feed";
    Result failed = worker.runOne(feed(-1, dead));
    EXPECT_TRUE(failed.failed);
    EXPECT_FALSE(contains(failed.error, "s3cr3t")) << failed.error;
    EXPECT_FALSE(contains(failed.url, "s3cr3t")) << failed.url;

    for (const auto &r : server.requests())
        EXPECT_FALSE(contains(r.target, "bob")) << r.target;
    for (const auto &u : eventUrls) {
        EXPECT_FALSE(contains(u, "s3cr3t")) << u;
        EXPECT_FALSE(contains(u, "planted")) << u;
    }
    EXPECT_FALSE(eventUrls.empty());
}

// ---------------------------------------------------------------------------------------------
// Proxy

TEST(WorkerThreadBase, ConfiguredProxyCarriesRequestsUnlessBypassed) {
    HttpTestServer origin;
    origin.on("/feed", [](HttpExchange &ex) { ex.reply(200, "from origin"); });
    HttpTestServer proxy;
    proxy.enableProxy(std::make_pair(std::string("puser"), std::string("ppass")));

    TempDir dir;
    TConfiguration cfg;
    cfg.LoadFromFile((dir.path() / "nyrvo.ini").string());
    cfg.SetProxyString(cProxyServer, "127.0.0.1");
    cfg.SetProxyInteger(cProxyPort, proxy.port());
    cfg.SetProxyString(cProxyUserName, "puser");
    cfg.SetProxyString(cProxyPassword, "ppass");
    cfg.SetProxyBoolean(cProxyEnabled, true);
    cfg.SetProxyString(cBypassProxyForAddresses, "example.org; intranet.local");

    TkelpoWorkerEnvironment env;
    env.Configuration = &cfg;
    TestWorker worker(env);
    Result viaProxy = worker.runOne(feed(1, origin.url("/feed")));
    EXPECT_FALSE(viaProxy.failed) << viaProxy.error;
    EXPECT_EQ(viaProxy.body, "from origin");
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().back().target, origin.url("/feed"));
    EXPECT_EQ(proxy.requests().back().header("Proxy-Authorization"),
              testsupport::basicAuthorization("puser", "ppass"));
    const size_t seenByProxy = proxy.requests().size();

    // Bypassed by an item of the list, by the job's own proxy choice, or with the proxy switched off.
    cfg.SetProxyString(cBypassProxyForAddresses,
                       "example.org;HTTP://127.0.0.1:" + std::to_string(origin.port()));
    EXPECT_TRUE(worker.IsProxyBypassed(origin.url("/feed")));
    EXPECT_FALSE(worker.IsProxyBypassed("http://feeds.example.com/rss"));
    EXPECT_EQ(worker.runOne(feed(1, origin.url("/feed"))).body, "from origin");
    cfg.SetProxyString(cBypassProxyForAddresses, "");
    worker.noProxyForJobs = true;
    EXPECT_EQ(worker.runOne(feed(1, origin.url("/feed"))).body, "from origin");
    worker.noProxyForJobs = false;
    cfg.SetProxyBoolean(cProxyEnabled, false);
    EXPECT_EQ(worker.runOne(feed(1, origin.url("/feed"))).body, "from origin");
    EXPECT_EQ(proxy.requests().size(), seenByProxy);
    EXPECT_EQ(origin.requests().size(), 4u);

    // A wrong proxy password is the proxy's 407, and it does not show in the message.
    cfg.SetProxyBoolean(cProxyEnabled, true);
    cfg.SetProxyString(cProxyPassword, "wrong-pass");
    Result refused = worker.runOne(feed(1, origin.url("/feed")));
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.code, 407);
    EXPECT_FALSE(contains(refused.error, "wrong-pass"));
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST(WorkerThreadBase, TlsPeersAndHostNamesAreVerified) {
    const auto &certs = TestCertificates::get();
    struct Case {
        const char *name;
        testsupport::TlsFiles files;
        bool accepted;
    } cases[] = {
        {"signed by the test CA", certs.server, true},
        {"self-signed", certs.selfSigned, false},
        {"certificate for another host", certs.otherHost, false},
    };
    TkelpoWorkerEnvironment env;
    env.CaFile = certs.caFile.string();
    TestWorker worker(env);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(c.files);
        server.on("/feed", [](HttpExchange &ex) { ex.reply(200, "secret feed"); });
        Result r = worker.runOne(feed(1, server.url("/feed")));
        if (c.accepted) {
            EXPECT_FALSE(r.failed) << r.error;
            EXPECT_EQ(r.body, "secret feed");
        } else {
            // Before: any certificate was taken, and the feed went to whoever answered.
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(r.code, -1);
            EXPECT_TRUE(contains(r.error, "TLS error: ")) << r.error;
            EXPECT_GT(r.error.size(), std::string("TLS error: ").size() + 10) << "libcurl's reason";
            EXPECT_TRUE(r.body.empty());
            EXPECT_TRUE(server.requests().empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST(WorkerThreadBase, BadAnswersEndTheRequestWithTheirCodeAndCauseAndTheWorkerGoesOn) {
    HttpTestServer server;
    server.on("/fine", [](HttpExchange &ex) { ex.reply(200, "fine"); });
    server.on("/reset", [](HttpExchange &ex) { ex.closeAbruptly(); });
    server.on("/garbage", [](HttpExchange &ex) {
        ex.sendRaw("SSH-2.0-OpenSSH_9.2\r\n\x01\x02\x03 not http at all\r\n");
    });
    server.on("/stall", [](HttpExchange &ex) { ex.pause(std::chrono::seconds(30)); });
    server.on("/cut-chunked", [](HttpExchange &ex) {
        ex.replyChunked(200, {"<rss><channel>", "<item>"}, {}, true);
    });
    server.on("/missing", [](HttpExchange &ex) { ex.reply(404, "no such feed"); });
    server.on("/loop", [](HttpExchange &ex) { ex.redirect(302, "/loop"); });
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/feed";
    struct Case {
        std::string url;
        int32_t code;
        const char *cause;
    } cases[] = {
        {"http://feeds.nyrvo.invalid/rss", 999, "Socket error: Could not resolve host"},
        {refused, 999, "Socket error: Failed to connect"},
        {server.url("/reset"), 999, "Socket error: "},
        {server.url("/stall"), -1, "Timed out: "},
        {server.url("/garbage"), -1, "No HTTP answer: "},
        {server.url("/cut-chunked"), 200, "Answer cut short: "},
        {server.url("/missing"), 404, "HTTP/1.1 404 Not Found"},
        {server.url("/loop"), 302, "Max redirects exceeded ! Max. 4"},
        {"file:///etc/passwd?http://", -1, "file"},
    };
    TestWorker worker;
    worker.SetReadTimeout(1000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Result r = worker.runOne(feed(1, c.url));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.code, c.code) << r.error;
        EXPECT_TRUE(contains(r.error, c.cause)) << r.error;
        Result next = worker.runOne(feed(1, server.url("/fine")));
        EXPECT_FALSE(next.failed) << next.error;
        EXPECT_EQ(next.body, "fine");
    }
    // Refused connections name themselves.
}

TEST(WorkerThreadBase, OnlyHttpAndHttpsAreRequested) {
    TempDir dir;
    const fs::path secret = dir.write("secret.txt", "top secret");
    TestWorker worker;
    for (const std::string &url :
         std::vector<std::string>{"file://" + secret.string() + "?http://", "ftp://127.0.0.1/feed?http://x",
                                  "gopher://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        Result r = worker.runOne(feed(-1, url));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(r.body.empty()) << r.body;
        EXPECT_FALSE(r.error.empty());
    }
}

TEST(WorkerThreadBase, AFeedBeingAddedThatIsStoredAlreadyIsNotRequested) {
    HttpTestServer server;
    server.on("/feed", [](HttpExchange &ex) { ex.reply(200, "<rss/>"); });
    std::vector<std::string> looked;
    TkelpoWorkerEnvironment env;
    env.FeedLinkExists = [&](const std::string &link) {
        looked.push_back(link);
        return true;
    };
    TestWorker worker(env);
    Result r = worker.runOne(feed(-1, server.url("/feed")));
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.code, 2147483647);
    EXPECT_EQ(r.error, "Feed (" + server.url("/feed") + ") is already in database ");
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(looked.size(), 1u);
    EXPECT_EQ(looked[0], server.url("/feed"));

    // A stored feed's update does not ask.
    EXPECT_FALSE(worker.runOne(feed(12, server.url("/feed"))).failed);
    EXPECT_EQ(looked.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Stop

TEST(WorkerThreadBase, AStopEndsASlowTransferAtOnceWithoutResultOrEvents) {
    HttpTestServer server;
    // 600 bytes at one a second: ten minutes unless the stop cuts it.
    server.on("/slow",
              [](HttpExchange &ex) { ex.trickle(200, std::string(600, 's'), std::chrono::seconds(1)); });
    for (bool byEngine : {false, true}) {
        SCOPED_TRACE(byEngine ? "engine stop" : "worker stop");
        TStopFlag engineStop;
        TkelpoWorkerEnvironment env;
        env.EngineStop = &engineStop;
        TestWorker worker(env);
        std::atomic<int> blocks{0};
        std::atomic<bool> ended{false}, returned{false};
        worker.OnDownloading = [&](uint32_t, int32_t, int32_t, const std::string &, int32_t, int32_t,
                                   TQueueJobTypes, bool &) { ++blocks; };
        worker.OnHttpReqEnd = [&](uint32_t, int32_t, const std::string &, TQueueJobTypes, int32_t) {
            ended = true;
        };
        std::vector<Result> results;
        worker.body = [&] {
            results = worker.run(feed(1, server.url("/slow")));
            returned = true;
        };
        worker.Start();
        while (blocks == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (byEngine)
            engineStop.set();
        else
            worker.RequestStop();
        worker.WaitFor();
        EXPECT_TRUE(returned);
        EXPECT_TRUE(results.empty());
        EXPECT_FALSE(ended);
        EXPECT_TRUE(worker.GetStopRequested());
    }
}

// ---------------------------------------------------------------------------------------------
// Enclosures

TEST(WorkerThreadBase, EnclosuresLandInTheirFolderUnderACleanedName) {
    HttpTestServer server;
    struct Case {
        const char *path;
        const char *disposition; // empty: no header
        const char *fileName;    // as the worker gives it
        const char *expected;
    } cases[] = {
        {"/media/get", "attachment; filename=\"show.mp3\"", "get", "show.mp3"},
        {"/media/get", "attachment; filename=\"../x.mp3\"", "get", "x.mp3"},
        {"/media/get", "attachment; filename=\"../x\"", "get", "get"}, // too short a name
        {"/media/get", "attachment; filename=\"../../etc/evil.sh\"", "get", "etcevil.sh"},
        {"/media/get", "attachment; filename=\"..\"", "get", "get"},
        {"/media/get", "", "get", "get"},
        {"/media/get", "", "../../up.mp3", "up.mp3"},
        {"/media/ep1.mp3", "attachment; filename=\"other.mp3\"", "ep1.mp3", "ep1.mp3"},
    };
    TestWorker worker;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.disposition) + " / " + c.fileName);
        TempDir top;
        const fs::path folder = top.path() / "downloads";
        fs::create_directories(folder);
        server.on(c.path, [c](HttpExchange &ex) {
            if (*c.disposition)
                ex.reply(200, "AUDIO", {{"Content-Disposition", c.disposition}});
            else
                ex.reply(200, "AUDIO");
        });
        std::vector<Result> r = worker.run(enclosure(77, server.url(c.path), folder.string(), c.fileName));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].phase, 1);
        EXPECT_TRUE(r[0].fileExisted) << "the temporary file, made before the transfer";
        EXPECT_TRUE(contains(r[0].fileName, ".tmp")) << r[0].fileName;
        EXPECT_EQ(r[1].phase, 2);
        EXPECT_FALSE(r[1].failed) << r[1].error;
        EXPECT_EQ(r[1].code, 200);
        EXPECT_FALSE(r[1].hasStream) << "closed before the result";
        const std::string cleaned = fs::path(c.expected).filename().string();
        EXPECT_EQ(fs::path(r[1].fileName).filename().string(), cleaned);
        EXPECT_EQ(fs::path(r[1].fileName).parent_path(), folder);
        EXPECT_EQ(testsupport::readFile(r[1].fileName), "AUDIO");
        EXPECT_EQ(filesIn(folder), std::vector<std::string>{cleaned}) << "no temporary file left";
        EXPECT_EQ(filesIn(top.path()), std::vector<std::string>{"downloads"}) << "nothing outside the folder";
    }
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_FALSE(reqs[0].hasHeader("Accept-Encoding")) << "enclosures are taken as they are";
}

TEST(WorkerThreadBase, AnExistingFileIsNeverReplacedByADownload) {
    HttpTestServer server;
    server.on("/get", [](HttpExchange &ex) {
        ex.reply(200, "NEW", {{"Content-Disposition", "attachment; filename=\"show.mp3\""}});
    });
    TempDir folder;
    folder.write("show.mp3", "OLD");
    folder.write("empty.mp3", "");
    TestWorker worker;
    std::vector<Result> r = worker.run(enclosure(1, server.url("/get"), folder.path().string(), "get"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[1].failed) << r[1].error;
    EXPECT_EQ(fs::path(r[1].fileName).filename(), "show(1).mp3");
    EXPECT_EQ(testsupport::readFile(folder / "show.mp3"), "OLD");
    EXPECT_EQ(testsupport::readFile(r[1].fileName), "NEW");

    // An empty file of the user's is no placeholder of ours either.
    server.on("/empty", [](HttpExchange &ex) {
        ex.reply(200, "NEW", {{"Content-Disposition", "attachment; filename=\"empty.mp3\""}});
    });
    r = worker.run(enclosure(1, server.url("/empty"), folder.path().string(), "empty"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(fs::path(r[1].fileName).filename(), "empty(1).mp3");
    EXPECT_EQ(fs::file_size(folder / "empty.mp3"), 0u);
}

TEST(WorkerThreadBase, AnEnclosureThatCannotBeMovedKeepsItsTemporaryFile) {
    HttpTestServer server;
    server.on("/ep.mp3", [](HttpExchange &ex) { ex.reply(200, "AUDIO"); });
    TempDir folder;
    TestWorker worker;
    // The temporary file vanishes while the download runs, so the final move has nothing to move.
    worker.onResult = [](int phase, const std::string &fileName) {
        if (phase == 1)
            fs::remove(fileName);
    };
    std::vector<Result> r = worker.run(enclosure(8, server.url("/ep.mp3"), folder.path().string(), "ep.mp3"));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[1].failed);
    EXPECT_EQ(r[1].error, "Enclosure rename failed ! Error  code : 2");
    EXPECT_EQ(r[1].fileName, r[0].fileName) << "the temporary file stays the download's file";
    EXPECT_TRUE(filesIn(folder.path()).empty()) << "the claimed name is given back";
}

TEST(WorkerThreadBase, AnEnclosureWithoutACompleteFinal200LeavesNoFile) {
    HttpTestServer server;
    server.on("/missing.mp3", [](HttpExchange &ex) { ex.reply(404, "not here"); });
    server.on("/cut.mp3", [](HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'a'));
    });
    server.on("/cut-chunked.mp3", [](HttpExchange &ex) {
        ex.replyChunked(200, {std::string(20000, 'b'), std::string(20000, 'c')}, {}, true);
    });
    server.on("/loop.mp3", [](HttpExchange &ex) { ex.redirect(302, "/loop.mp3"); });
    server.on("/nowhere.mp3",
              [](HttpExchange &ex) { ex.sendRaw("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"); });
    server.on("/fine.mp3", [](HttpExchange &ex) { ex.reply(200, "FINE"); });
    struct Case {
        const char *path;
        int32_t code;
    } cases[] = {
        {"/missing.mp3", 404},
        // Before: a cut connection after 10 bytes, or a final redirect, was stored as a downloaded file.
        {"/cut.mp3", 999},
        {"/cut-chunked.mp3", 999},
        {"/loop.mp3", 302},
        {"/nowhere.mp3", 302},
    };
    TestWorker worker;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        TempDir folder;
        std::vector<Result> r = worker.run(enclosure(5, server.url(c.path), folder.path().string(), ""));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_TRUE(r[1].failed);
        EXPECT_EQ(r[1].code, c.code) << r[1].error;
        EXPECT_FALSE(r[1].error.empty());
        EXPECT_FALSE(r[1].fileExisted);
        EXPECT_TRUE(filesIn(folder.path()).empty()) << "no partial file";
        // The worker goes on.
        std::vector<Result> next =
            worker.run(enclosure(5, server.url("/fine.mp3"), folder.path().string(), ""));
        ASSERT_EQ(next.size(), 2u);
        EXPECT_FALSE(next[1].failed) << next[1].error;
        EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"fine.mp3"});
    }
}

TEST(WorkerThreadBase, ParallelDownloadsOfOneNameGetDistinctFiles) {
    std::atomic<int> arrived{0};
    HttpTestServer server;
    server.on("/show.mp3", [&](HttpExchange &ex) {
        // Both requests are in before either answers, so the two claims race.
        ++arrived;
        for (int i = 0; i < 400 && arrived < 2; ++i)
            ex.pause(std::chrono::milliseconds(5));
        ex.reply(200, std::string(200000, static_cast<char>('a' + ex.request().connection % 2)));
    });
    TempDir folder;
    TestWorker first, second;
    std::vector<Result> a, b;
    std::thread ta(
        [&] { a = first.run(enclosure(1, server.url("/show.mp3"), folder.path().string(), "show.mp3")); });
    std::thread tb(
        [&] { b = second.run(enclosure(2, server.url("/show.mp3"), folder.path().string(), "show.mp3")); });
    ta.join();
    tb.join();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_FALSE(a[1].failed) << a[1].error;
    EXPECT_FALSE(b[1].failed) << b[1].error;
    EXPECT_NE(a[1].fileName, b[1].fileName);
    EXPECT_EQ(filesIn(folder.path()), (std::vector<std::string>{"show(1).mp3", "show.mp3"}));
    EXPECT_EQ(fs::file_size(a[1].fileName), 200000u);
    EXPECT_EQ(fs::file_size(b[1].fileName), 200000u);
    EXPECT_NE(testsupport::readFile(a[1].fileName), testsupport::readFile(b[1].fileName));
}

// ---------------------------------------------------------------------------------------------
// Raw data

TEST(WorkerThreadBase, RawDataIsFetchedIntoAndSentFromTheCallersStream) {
    HttpTestServer server;
    server.on("/data", [](HttpExchange &ex) {
        const auto &r = ex.request();
        if (r.method == "GET")
            ex.reply(200, "raw bytes", {{"Content-Type", "application/octet-stream"}});
        else
            ex.reply(201, "stored " + r.body);
    });
    TestWorker worker;
    struct Case {
        uint8_t method;
        const char *verb;
        const char *contentType;
    } cases[] = {{0, "GET", ""}, {1, "PUT", "application/octet-stream"}, {2, "POST", "text/html"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verb);
        TMemoryStream stream(c.method == 0 ? std::string() : std::string("upload body"));
        THttpRawDataReq rec;
        rec.Method = c.method;
        rec.Stream = &stream;
        Result r = worker.runOne(rawData(server.url("/data"), &rec));
        EXPECT_FALSE(r.failed) << r.error;
        EXPECT_EQ(r.userData, &rec);
        EXPECT_EQ(r.stream, &stream) << "the record's stream, not owned";
        EXPECT_EQ(stream.Bytes(), c.method == 0 ? "raw bytes" : "upload body")
            << "an upload's answer is not kept";
        const auto req = server.requests().back();
        EXPECT_EQ(req.method, c.verb);
        EXPECT_FALSE(req.hasHeader("Accept-Encoding"));
        if (c.method != 0) {
            EXPECT_EQ(req.body, "upload body");
            EXPECT_EQ(req.header("Content-Type"), c.contentType);
            EXPECT_EQ(req.header("Pragma"), "no-cache");
        }
    }
    // No record: no request and no result.
    const size_t before = server.requests().size();
    EXPECT_TRUE(worker.run(rawData(server.url("/data"), nullptr)).empty());
    EXPECT_EQ(server.requests().size(), before);
}

// Before, a cut-short raw download came back as a 200 without error, and the caller took the part
// for the whole file.
TEST(WorkerThreadBase, ACutShortRawDownloadIsAFailure) {
    HttpTestServer server;
    server.on("/short", [](HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'r'));
    });
    server.on("/chunks", [](HttpExchange &ex) { ex.replyChunked(200, {"one", "two"}, {}, true); });
    TestWorker worker;
    for (const char *path : {"/short", "/chunks"}) {
        SCOPED_TRACE(path);
        TMemoryStream stream;
        THttpRawDataReq rec;
        rec.Stream = &stream;
        Result r = worker.runOne(rawData(server.url(path), &rec));
        EXPECT_TRUE(r.failed);
        EXPECT_NE(r.code, 200);
        EXPECT_EQ(r.code, cSocketErrorCode);
        EXPECT_FALSE(r.error.empty());
    }
}

// Before, only the read time-out applied: a server sending a byte now and then held a worker for days.
TEST(WorkerThreadBase, EveryTransferHasADeadline) {
    HttpTestServer server;
    server.on("/dribble", [](HttpExchange &ex) {
        ex.trickle(200, std::string(4000, 'd'), std::chrono::milliseconds(100));
    });
    TestWorker worker;
    worker.SetTransferDeadline(1500);
    TempDir folder;
    struct Case {
        const char *label;
        Job job;
    } cases[] = {
        {"feed", feed(1, server.url("/dribble"))},
        {"enclosure", enclosure(7, server.url("/dribble"), folder.path().string(), "")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Result> results = worker.run(c.job);
        ASSERT_FALSE(results.empty());
        const Result &r = results.back();
        EXPECT_TRUE(r.failed);
        EXPECT_TRUE(contains(r.error, "Timed out")) << r.error;
        EXPECT_LT(r.body.size(), 4000u);
    }
    // The answer's declared size buys an enclosure more time: 4000 bytes at the least rate is no second.
    TMemoryStream stream;
    THttpRawDataReq rec;
    rec.Stream = &stream;
    Result r = worker.runOne(rawData(server.url("/dribble"), &rec));
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(contains(r.error, "Timed out")) << r.error;
}

// ---------------------------------------------------------------------------------------------
// Events

TEST(WorkerThreadBase, EventsReachTheHostThreadInTheirOrder) {
    const std::string big(300000, 'd'); // outlives the server's threads
    HttpTestServer server;
    server.on("/feed", [&](HttpExchange &ex) {
        if (ex.request().header("Authorization") == testsupport::basicAuthorization("u", "p"))
            ex.reply(200, big);
        else
            ex.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"r\""}});
    });
    server.on("/enclosure.mp3", [&](HttpExchange &ex) { ex.reply(200, big); });
    server.on("/missing", [&](HttpExchange &ex) { ex.reply(404, std::string(3 << 20, 'm')); });

    TLoopDispatcher host;
    std::mutex m;
    std::vector<std::string> log;
    bool allOnHost = true;
    auto note = [&](const std::string &what) {
        std::lock_guard<std::mutex> lock(m);
        if (log.empty() || log.back() != what)
            log.push_back(what);
    };
    TkelpoWorkerEnvironment env;
    env.Dispatcher = &host;
    TestWorker worker(env);
    bool terminate = false;
    worker.OnHttpReqBegin = [&](uint32_t, int32_t, const std::string &, TQueueJobTypes) {
        allOnHost = allOnHost && host.isHostThread();
        note("begin");
    };
    worker.OnHttpAuthenticate = [&](uint32_t, TFeedOpType, const std::string &, int32_t, TQueueJobTypes,
                                    std::string &user, std::string &password) {
        allOnHost = allOnHost && host.isHostThread();
        user = "u";
        password = "p";
        note("authenticate");
    };
    worker.OnDownloading = [&](uint32_t, int32_t done, int32_t total, const std::string &, int32_t, int32_t,
                               TQueueJobTypes, bool &stop) {
        allOnHost = allOnHost && host.isHostThread();
        EXPECT_LE(done, total);
        stop = terminate;
        note("downloading");
    };
    worker.OnHttpReqEnd = [&](uint32_t, int32_t, const std::string &, TQueueJobTypes, int32_t code) {
        allOnHost = allOnHost && host.isHostThread();
        note("end " + std::to_string(code));
    };
    worker.onResult = [&](int phase, const std::string &) { note("result " + std::to_string(phase)); };

    auto runOnWorker = [&](const Job &job) {
        {
            std::lock_guard<std::mutex> lock(m);
            log.clear();
        }
        std::atomic<bool> done{false};
        std::vector<Result> results;
        std::thread t([&] {
            results = worker.run(job);
            done = true;
            host.wake();
        });
        EXPECT_TRUE(host.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        t.join();
        std::lock_guard<std::mutex> lock(m);
        return std::make_pair(log, results);
    };

    auto [feedLog, feedResults] = runOnWorker(feed(2, server.url("/feed")));
    EXPECT_EQ(feedLog,
              (std::vector<std::string>{"begin", "authenticate", "downloading", "end 200", "result 0"}));
    ASSERT_EQ(feedResults.size(), 1u);
    EXPECT_EQ(feedResults[0].body, big);

    TempDir folder;
    auto [encLog, encResults] =
        runOnWorker(enclosure(3, server.url("/enclosure.mp3"), folder.path().string(), "enclosure.mp3"));
    EXPECT_EQ(encLog, (std::vector<std::string>{"begin", "result 1", "downloading", "end 200", "result 2"}));
    EXPECT_TRUE(allOnHost);

    // The handler's terminateDownload: no result for a 200 answer, a failure for any other.
    terminate = true;
    auto [stoppedLog, stoppedResults] = runOnWorker(feed(2, server.url("/enclosure.mp3")));
    EXPECT_TRUE(stoppedResults.empty());
    auto [failedLog, failedResults] = runOnWorker(feed(2, server.url("/missing")));
    ASSERT_EQ(failedResults.size(), 1u);
    EXPECT_TRUE(failedResults[0].failed);
    EXPECT_EQ(failedResults[0].code, 404);
    EXPECT_TRUE(contains(failedResults[0].error, "terminated")) << failedResults[0].error;
}
