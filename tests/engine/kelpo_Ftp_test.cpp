// The synchroniser's FTP wrapper against a real FTP server (pyftpdlib) on 127.0.0.1.
#include "kelpo_Ftp.h"

#include "kelpo_Msg.h"
#include "support/script_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace testsupport;
using kelpo::Tkelpo_Ftp;
namespace fs = std::filesystem;

namespace {

const std::string kUser = "syncuser";
const std::string kPassword = "Ftp-Pa55word";

// Each test starts its own server on its own temporary folder, so nothing stored by one test is
// seen by another. Members are destroyed in reverse order: server_ goes before tmp_, whose folder
// it serves.
class KelpoFtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests change into "sync" and none of them creates it over FTP, so it has to be there
        // before the server starts.
        fs::create_directories(root() / "sync");
        fs::create_directories(local());
        server_ = std::make_unique<ScriptServer>(std::vector<std::string>{
            kSystemPython, supportScript("ftp_server.py").string(), "--root", root().string(), "--user",
            kUser, "--password", kPassword, "--slow", "slow.nyz", "--proxy-target", "ftp.example.invalid",
            "--proxy-user", "proxyuser", "--proxy-password", "Proxy-Pa55"});
    }

    fs::path root() const { return tmp_ / "root"; }
    fs::path local() const { return tmp_ / "local"; }

    // Only fills in the settings. A test then connects with SetConnected(true) or calls an
    // operation straight away, which has to connect by itself. The upper-case scheme in the host
    // must be accepted too.
    void login(Tkelpo_Ftp &ftp, const std::string &password = kPassword) const {
        ftp.SetHost("FTP://127.0.0.1");
        ftp.SetPort(server_->port());
        ftp.SetUserName(kUser);
        ftp.SetPassword(password);
        ftp.SetConnectTimeout(10000);
    }

    TempDir tmp_;
    std::unique_ptr<ScriptServer> server_;
};

TEST_F(KelpoFtpTest, StoresFetchesSizesAndDeletes) {
    Tkelpo_Ftp ftp;
    EXPECT_EQ(ftp.TransferType(), 1);
    login(ftp);
    ftp.SetConnected(true);
    ASSERT_TRUE(ftp.Connected()) << ftp.LastStatus();
    // Starts out filled, so the empty text after ChangeDir shows that a success clears what was
    // there.
    std::string error = "stale";
    ASSERT_TRUE(ftp.ChangeDir("sync", error)) << error;
    EXPECT_EQ(error, "");

    std::string content(100000, 'z');
    auto upload = tmp_.write("nyrvosync.gz", content);
    // Values that no work event of this upload reports, so the checks below fail if a handler is
    // not called.
    std::int64_t begin = -1, last = -1;
    int mode = -1;
    ftp.SetOnWorkBegin([&](int m, std::int64_t total) {
        mode = m;
        begin = total;
    });
    ftp.SetOnWork([&](int, std::int64_t count) { last = count; });
    ASSERT_TRUE(ftp.PutFile(upload.string(), error, "nyrvosync.nyz")) << error;
    // Mode 1 is reported for an upload; the download below reports 0.
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(begin, 100000);
    EXPECT_EQ(last, 100000);
    EXPECT_EQ(readFile(root() / "sync" / "nyrvosync.nyz"), content);
    EXPECT_EQ(ftp.FileSize("nyrvosync.nyz"), 100000);

    auto target = local() / "nyrvosync.nyz";
    // Reset, so that the 0 expected below can only come from the download's own begin event.
    mode = -1;
    ASSERT_TRUE(ftp.GetFile("nyrvosync.nyz", target.string(), error)) << error;
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(last, 100000);
    EXPECT_EQ(readFile(target), content);
    // A new local file only: no overwrite.
    EXPECT_FALSE(ftp.GetFile("nyrvosync.nyz", target.string(), error));
    EXPECT_FALSE(error.empty());

    ASSERT_TRUE(ftp.DeleteFile("nyrvosync.nyz", error)) << error;
    // A size that cannot be had is -1, which keeps it apart from an empty file.
    EXPECT_EQ(ftp.FileSize("nyrvosync.nyz"), -1);
    EXPECT_FALSE(ftp.DeleteFile("nyrvosync.nyz", error));
    // 550 is the FTP reply for a file or folder that is not available; finding it shows that the
    // server's own answer reaches the caller.
    EXPECT_NE(error.find("550"), std::string::npos) << error;

    ftp.SetConnected(false);
    EXPECT_FALSE(ftp.Connected());
}

TEST_F(KelpoFtpTest, MissingFolderGivesTheServersText) {
    Tkelpo_Ftp ftp;
    login(ftp);
    std::string error;
    EXPECT_FALSE(ftp.ChangeDir("no_such_folder", error));
    EXPECT_NE(error.find("550"), std::string::npos) << error;
    // The error text is cleared by the next operation.
    EXPECT_TRUE(ftp.ChangeDir("sync", error));
    EXPECT_EQ(error, "");
}

TEST_F(KelpoFtpTest, RaisingWorkHandlerFailsTheUploadWithItsMessage) {
    Tkelpo_Ftp ftp;
    login(ftp);
    auto upload = tmp_.write("big.gz", std::string(3000000, 'q'));
    // Throws at its first call. The exception must not leave PutFile but turn into a false result
    // with the exception's message as the error text.
    ftp.SetOnWork([](int, std::int64_t) { throw kelpo::EAbort(); });
    std::string error;
    EXPECT_FALSE(ftp.PutFile(upload.string(), error, "big.gz"));
    EXPECT_EQ(error, "Operation aborted");
}

TEST_F(KelpoFtpTest, FailuresNeverRaiseNorShowThePassword) {
    Tkelpo_Ftp ftp;
    login(ftp, "Wr0ng-Secret-Value");
    ftp.SetConnected(true);
    EXPECT_FALSE(ftp.Connected());
    EXPECT_FALSE(ftp.LastStatus().empty());
    // The status may end up in a log or on the screen, so it must not hold the password that was
    // tried.
    EXPECT_EQ(ftp.LastStatus().find("Wr0ng-Secret-Value"), std::string::npos) << ftp.LastStatus();
    std::string error;
    EXPECT_FALSE(ftp.ChangeDir("sync", error));
    EXPECT_EQ(error.find("Wr0ng-Secret-Value"), std::string::npos) << error;
    // The local file does not exist and the login is wrong too. Either is enough to fail, so only
    // some error text is asked for, not a certain one.
    EXPECT_FALSE(ftp.PutFile((tmp_ / "absent").string(), error, "x"));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ftp.FileSize("x"), -1);
}

TEST_F(KelpoFtpTest, SettersIgnoreValuesOutsideTheirRange) {
    Tkelpo_Ftp ftp;
    ftp.SetProxyType(2);
    // 6 is out of range and is dropped, not clamped: the 2 set before it stays.
    ftp.SetProxyType(6);
    EXPECT_EQ(ftp.ProxyType(), 2);
    ftp.SetTransferType(0);
    ftp.SetTransferType(7);
    EXPECT_EQ(ftp.TransferType(), 0);
    // Not set in this test, so this is the default, in milliseconds.
    EXPECT_EQ(ftp.TransferTimeout(), 120000);
}

TEST_F(KelpoFtpTest, ProxyModeFromItsNumber) {
    Tkelpo_Ftp ftp;
    // Names under .invalid do not resolve, so the transfer can only succeed through the proxy
    // address set below. The test server plays that proxy, and was started with this same host as
    // its target.
    ftp.SetHost("ftp.example.invalid");
    ftp.SetUserName(kUser);
    ftp.SetPassword(kPassword);
    ftp.SetProxyType(2); // site
    ftp.SetProxyHost("127.0.0.1");
    ftp.SetProxyPort(server_->port());
    ftp.SetProxyUserName("proxyuser");
    ftp.SetProxyPassword("Proxy-Pa55");
    auto upload = tmp_.write("nyrvosync.gz", "packed");
    std::string error;
    ASSERT_TRUE(ftp.ChangeDir("sync", error)) << error;
    ASSERT_TRUE(ftp.PutFile(upload.string(), error, "nyrvosync.nyz")) << error;
    EXPECT_EQ(readFile(root() / "sync" / "nyrvosync.nyz"), "packed");
}

// The synchroniser sets a transfer time-out of 300: taken as milliseconds it ended a download as soon
// as the server paused for a moment. Here the server waits 2 s before it sends the file.
TEST_F(KelpoFtpTest, ShortTransferTimeoutStillWaitsForASlowServer) {
    std::ofstream(root() / "slow.nyz") << "late but whole";
    Tkelpo_Ftp ftp;
    login(ftp);
    ftp.SetTransferTimeout(300);
    // 300 is below the minimum, so the setter raises it instead of ignoring it as the range checks
    // of the other setters do.
    EXPECT_EQ(ftp.TransferTimeout(), Tkelpo_Ftp::kMinTransferTimeoutMs);
    std::string error;
    auto target = local() / "slow.nyz";
    ASSERT_TRUE(ftp.GetFile("slow.nyz", target.string(), error)) << error;
    EXPECT_EQ(readFile(target), "late but whole");
}

} // namespace
