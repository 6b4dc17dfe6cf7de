// Two processes: this test program plays the running instance (or holds its lock) and starts the real
// program as the second start, each in a temporary home with its own XDG folders.
#include "main/singleinstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QStackedWidget>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "WebBrowserFix.h"
#include "main/mainwindow.h"
#include "main/programentry.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// NYRVO_PROGRAM must expand to the path of a program that has a stylesheet folder beside it,
// because portableCopy takes that folder from the same parent path.
const std::string kProgram = NYRVO_PROGRAM;

// A home of its own for both processes.
class SingleInstance : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and since members are
    // destroyed in reverse order it also outlives them.
    TempDir home;
    std::string runtime = (home / "run").string();
    ScopedEnv homeEnv{"HOME", home.path().string()};
    ScopedEnv dataEnv{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv cacheEnv{"XDG_CACHE_HOME", (home / "cache").string()};
    // The comma expression creates the folder and limits it to its owner before the variable is
    // set; Qt complains about a runtime folder with wider permissions.
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR",
                         (fs::create_directories(runtime), ::chmod(runtime.c_str(), 0700), runtime)};
    // Owns the processes. Growing the vector moves only the owning pointers, so a pointer returned
    // by start stays valid until the fixture is destroyed.
    std::vector<std::unique_ptr<QProcess>> children;

    // This body runs before any member is destroyed, so running children are killed while their
    // home folder still exists.
    ~SingleInstance() override {
        for (auto &child : children)
            if (child->state() != QProcess::NotRunning) {
                child->kill();
                child->waitForFinished(5000);
            }
    }

    QProcess *start(const std::string &program, const QStringList &arguments) {
        auto child = std::make_unique<QProcess>();
        // Read at each call, so the child inherits the folder variables set by the fixture.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        child->setProcessEnvironment(env);
        child->start(QString::fromStdString(program), arguments);
        // A failed start is recorded but does not stop the test; the pointer is still returned, in
        // the NotRunning state.
        EXPECT_TRUE(child->waitForStarted(10000));
        children.push_back(std::move(child));
        return children.back().get();
    }

    // Lets this side's event loop serve the hand-over while the child runs.
    static bool waitFinished(QProcess *child, int ms = 60000) {
        QElapsedTimer clock;
        clock.start();
        // The two short waits alternate because a single long waitForFinished would block this
        // thread's events. The limit is checked once per round, so it can be overrun slightly.
        while (child->state() != QProcess::NotRunning && clock.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            child->waitForFinished(20);
        }
        return child->state() == QProcess::NotRunning;
    }

    // A copy of the program under another name, portable (its settings file beside it).
    std::string portableCopy(const std::string &folder, const std::string &name) {
        const fs::path dir = home / folder;
        fs::create_directories(dir);
        // Throws if the target exists, so a folder and name pair can be used only once per test.
        fs::copy_file(kProgram, dir / name);
        fs::copy(fs::path(kProgram).parent_path() / "stylesheet", dir / "stylesheet",
                 fs::copy_options::recursive);
        // The settings file takes the copy's name, as in nyrvo-second.ini. The temporary stream
        // closes at the end of the statement, so the text is written before the program starts.
        std::ofstream(dir / (name + ".ini")) << "[misc]\nlanguage=en\n";
        return (dir / name).string();
    }
};

} // namespace

TEST(HandOver, TextIsCutAtNulAndLengthAndRepairedAndTheSchemeDropped) {
    // The explicit length of 7 keeps the NUL and "def" in the input; without it the array itself
    // would end after "abc" and the cut would not be tested.
    EXPECT_EQ(singleinstance::HandOverText(QByteArray("abc\0def", 7)), "abc");
    EXPECT_EQ(singleinstance::HandOverText(QByteArray(1 << 20, 'x')).size(), 1000);
    // The byte 0xff is never valid UTF-8, so it becomes U+FFFD, which is EF BF BD. The literals
    // are split because a following "b" would be read as part of the hex escape.
    EXPECT_EQ(singleinstance::HandOverText(QByteArray("a\xff"
                                                      "b")),
              QString::fromUtf8("a\xef\xbf\xbd"
                                "b"));
    EXPECT_EQ(singleinstance::HandOverText(QByteArray()), "");

    const struct {
        const char *in, *out;
    } cases[] = {{"feed://host/rss", "host/rss"},
                 {"FEED:http://x.org/rss", "http://x.org/rss"},
                 {"Feed://x.org/a", "x.org/a"},
                 {"http://x.org/?f=feed:rss", "http://x.org/?f=feed:rss"},
                 {"feed:", ""},
                 {"  feed://host/x ", "host/x"},
                 {"restoreapplication", "restoreapplication"}};
    for (const auto &c : cases)
        EXPECT_EQ(programentry::StripFeedScheme(c.in), c.out) << c.in;
}

// A client that floods the socket gives its first 1000 characters; one that sends nothing is dropped
// after a short wait, and the next hand-over is served as usual.
TEST_F(SingleInstance, OversizedAndSilentClientsCostABoundedRead) {
    TSingleInstance instance("nyrvo");
    ASSERT_TRUE(instance.BecomePrimary());
    // Server and clients share this thread, so events must run for either to progress. It gives up
    // silently after 10 seconds, so the callers check the result afterwards.
    const auto spin = [](const std::function<bool()> &done) {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };

    QLocalSocket silent;
    silent.connectToServer(instance.ServerName());
    QLocalSocket flood;
    flood.connectToServer(instance.ServerName());
    spin([&] {
        return flood.state() == QLocalSocket::ConnectedState &&
               silent.state() == QLocalSocket::ConnectedState;
    });
    flood.write(QByteArray(1 << 20, 'y'));
    // No receiver is set, so the text that arrives stays in Pending.
    spin([&] { return !instance.Pending().isEmpty(); });
    ASSERT_EQ(instance.Pending().size(), 1);
    EXPECT_EQ(instance.Pending().front(), QString(1000, 'y'));

    spin([&] { return silent.state() == QLocalSocket::UnconnectedState; });
    EXPECT_EQ(silent.state(), QLocalSocket::UnconnectedState);
    // The dropped client must not leave an empty entry behind.
    EXPECT_EQ(instance.Pending().size(), 1);

    QProcess *second = start(kProgram, {"http://b.example/"});
    ASSERT_TRUE(waitFinished(second));
    EXPECT_EQ(instance.Pending(), (QStringList{QString(1000, 'y'), "http://b.example/"}));
}

TEST_F(SingleInstance, AFeedAddressOfASecondStartArrivesWithoutItsScheme) {
    TSingleInstance instance("nyrvo");
    ASSERT_TRUE(instance.BecomePrimary());
    Tform_Main form;
    instance.SetReceiver([&form](const QString &text) { form.WMCopyData(text); });

    QProcess *second = start(kProgram, {"feed://host/rss"});
    ASSERT_TRUE(waitFinished(second));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(form.edit_addfeedaddress->text(), "host/rss");
    EXPECT_EQ(form.stack_right->currentWidget(), form.panel_addfeedbar);

    // Without an argument the window only comes back.
    form.edit_addfeedaddress->clear();
    // Moves away from the add-feed bar, so that a wrong switch back to it by the third start would
    // show.
    form.stack_right->setCurrentWidget(form.page_articles);
    QProcess *third = start(kProgram, {});
    ASSERT_TRUE(waitFinished(third));
    EXPECT_EQ(third->exitCode(), 0);
    EXPECT_EQ(form.stack_right->currentWidget(), form.page_articles);
    EXPECT_TRUE(form.isVisible());
}

TEST_F(SingleInstance, AHandOverDuringStartUpIsKeptForTheWindow) {
    TSingleInstance instance("nyrvo");
    ASSERT_TRUE(instance.BecomePrimary());
    QProcess *second = start(kProgram, {"feed:http://a.example/rss"});
    ASSERT_TRUE(waitFinished(second));
    EXPECT_EQ(second->exitCode(), 0);
    // The waiting text still has its scheme; it is gone only once the text has passed through the
    // form below.
    ASSERT_EQ(instance.Pending(), QStringList{"feed:http://a.example/rss"});

    Tform_Main form;
    // Setting the receiver delivers the waiting text at once: no events are processed before the
    // checks that follow.
    instance.SetReceiver([&form](const QString &text) { form.WMCopyData(text); });
    EXPECT_TRUE(instance.Pending().isEmpty());
    EXPECT_EQ(form.edit_addfeedaddress->text(), "http://a.example/rss");
}

TEST_F(SingleInstance, ALockHolderThatDoesNotAnswerGivesTheMessageOnlyWithoutArgument) {
    // The temporary object only supplies the file name. BecomePrimary is not called, so the lock
    // is held while nothing listens for a hand-over.
    QLockFile lock(TSingleInstance("nyrvo").LockFileName());
    ASSERT_TRUE(lock.tryLock(0));

    QProcess *withArgument = start(kProgram, {"feed://host/rss"});
    ASSERT_TRUE(waitFinished(withArgument));
    EXPECT_EQ(withArgument->exitCode(), 0);
    EXPECT_FALSE(withArgument->readAllStandardError().contains("Another instance"));

    QProcess *bare = start(kProgram, {});
    QByteArray err;
    QElapsedTimer clock;
    clock.start();
    // Output is collected across reads because the message may arrive in pieces. The loop also
    // ends if the process exits early.
    while (!err.contains("Another instance of program is running!") && clock.elapsed() < 30000 &&
           bare->state() == QProcess::Running) {
        bare->waitForReadyRead(100);
        err += bare->readAllStandardError();
    }
    EXPECT_TRUE(err.contains("Another instance of program is running!")) << err.constData();
    // The box waits for its OK; it is the only thing left running.
    EXPECT_EQ(bare->state(), QProcess::Running);
}

TEST_F(SingleInstance, AKilledInstanceDoesNotBlockTheNextStart) {
    QProcess *first = start(kProgram, {});
    // Doubles as the wait for start-up: success means the first process is already answering.
    ASSERT_TRUE(TSingleInstance::SendToPrimary("nyrvo", "restoreapplication", 60000));
    // A kill gives the process no chance to clean up, so whatever it left on disk is still there
    // for the next start.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(10000));

    EXPECT_FALSE(TSingleInstance::SendToPrimary("nyrvo", "restoreapplication", 300));
    TSingleInstance next("nyrvo");
    EXPECT_TRUE(next.BecomePrimary());
}

TEST_F(SingleInstance, TwoExecutableNamesRunSideBySide) {
    QProcess *a = start(portableCopy("a", "nyrvo"), {});
    QProcess *b = start(portableCopy("b", "nyrvo-second"), {});
    EXPECT_TRUE(TSingleInstance::SendToPrimary("nyrvo", "restoreapplication", 60000));
    EXPECT_TRUE(TSingleInstance::SendToPrimary("nyrvo-second", "restoreapplication", 60000));
    // Had the two names shared one instance, the later start would have handed over and exited
    // instead of still running.
    EXPECT_EQ(a->state(), QProcess::Running);
    EXPECT_EQ(b->state(), QProcess::Running);
    // Each keeps its data beside itself.
    EXPECT_TRUE(fs::exists(home / "a" / "data" / "rssengine.fdb"));
    EXPECT_TRUE(fs::exists(home / "b" / "data" / "rssengine.fdb"));
}

int main(int argc, char **argv) {
    WebBrowserFix::PrepareBeforeApplication();
    // Must come before the application object, which picks its platform when constructed. A value
    // set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Created after GoogleTest has removed its own flags from the arguments, and kept alive
    // through all tests because widgets need an application object.
    TNyrvoApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
