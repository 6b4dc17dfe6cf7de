/*
 * Runs OPML imports on data files, generated documents and local HTTP servers, and compares the
 * events they raise, in order, with an expected list. The fixture turns each callback into a line
 * of text, and small builder functions make the same text for the expected side. The import works
 * on its own thread and hands its events to a loop that the test's thread has to serve: begin()
 * sets the handlers and starts, finish() serves the loop until the import is done, and run() does
 * both. The event list is not emptied between runs, so a test that imports more than once clears
 * it itself.
 */
#include "kelpo_ImportOPML.h"

#include "kelpo_extclasses.h"

#include "platform/http_client.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kelpo;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::HttpExchange;
using testsupport::HttpTestServer;
using testsupport::TempDir;
using testsupport::TestCertificates;

namespace {

std::string opmlFile(const std::string &name) {
    return testsupport::dataFile("opml/" + name).string();
}

std::string opmlDocument(const std::string &bodyContent) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<opml version=\"1.0\"><head><title>t</title></head>"
           "<body>" +
           bodyContent + "</body></opml>\n";
}

// The level is 0 for an outline directly in the body, and met counts the outlines met so far, this
// one included: feed(1, "u", "a", 2) gives feed 1 u "a" 2. Keep met last, as one test reads it
// back from behind the last space.
std::string feed(int level, const std::string &url, const std::string &text, int met) {
    return "feed " + std::to_string(level) + " " + url + " \"" + text + "\" " + std::to_string(met);
}
std::string group(int level, const std::string &text, int met) {
    return "group " + std::to_string(level) + " \"" + text + "\" " + std::to_string(met);
}
// Here met is the count when the folder closes, so it includes what was inside: in the nested list
// "News" starts with 1 and ends with 6.
std::string end(int level, const std::string &text, int met) {
    return "end " + std::to_string(level) + " \"" + text + "\" " + std::to_string(met);
}
std::string total(int n) {
    return "total " + std::to_string(n);
}

// The events of nested_folders.opml between "started" and "ended".
const std::vector<std::string> kNestedFoldersWalk{
    total(10),
    group(0, "News", 1),
    feed(1, "http://news.example/world.xml", "World", 2),
    group(1, "Local", 3),
    feed(2, "http://news.example/city.xml", "City", 4),
    feed(2, "http://blog.example/atom.xml", "http://blog.example/atom.xml", 5),
    end(1, "Local", 5),
    group(1, "Empty folder", 6),
    end(1, "Empty folder", 6),
    end(0, "News", 6),
    feed(0, "http://loose.example/rss", "Loose feed", 7),
    group(0, "Technology", 8),
    feed(1, "http://news.example/world.xml", "World again", 9),
    end(0, "Technology", 9),
};

// Fits only imports that raise no error. The others spell out their events, because the place of
// the error differs: before "ended" when the document was read but rejected or damaged, after it
// when the import itself failed.
std::vector<std::string> framed(const std::vector<std::string> &walk) {
    std::vector<std::string> out{"started"};
    out.insert(out.end(), walk.begin(), walk.end());
    out.push_back("ended");
    return out;
}

// The text of a failed import: a fixed heading, the cause, an empty line and the address, with CR
// LF line ends.
std::string failed(const std::string &message, const std::string &address) {
    return "error OPML import failed !\r\n" + message + "\r\n\r\n" + address;
}

// Members are destroyed in reverse order, so the import goes before the handlers, the lists and
// the loop that its thread and its callbacks use. Keep it declared after them.
class OPMLImportTest : public ::testing::Test {
protected:
    TLoopDispatcher loop; // the test's thread is the host's thread
    std::vector<std::string> events;
    std::vector<std::pair<int32_t, int32_t>> work; // bytes done, bytes total of each work event
    // Set by begin(); the handlers compare the name or address they are given with it.
    std::string address;
    // Answers OnOPMLReadNode; true when not set.
    std::function<bool(const std::string &url)> answerReadNode;
    std::function<void(const std::string &text)> groupStarted;      // after the group's event is recorded
    std::function<bool(int32_t done, int32_t total)> terminateWork; // sets terminateDownload
    // Replaced by each begin(). Some tests reset it early to see what destroying a running import
    // does.
    std::unique_ptr<TkelpoImportOMPL> import;

    // The starting point for tests that change a setting, such as a time-out or the proxy, before
    // they call begin() or run().
    TOPMLImportSettings settings() {
        TOPMLImportSettings s;
        s.dispatcher = &loop;
        return s;
    }

    void begin(const std::string &addr, TOPMLImportSettings s) {
        // The events name the address with its credentials masked.
        address = platform::http::maskUrlCredentials(addr);
        // Settings passed without a dispatcher, as by a plain run(addr), get the test's loop;
        // finish() serves no other.
        if (!s.dispatcher)
            s.dispatcher = &loop;
        import = std::make_unique<TkelpoImportOMPL>(addr, s);
        auto &i = *import;
        i.OnOPMLImportStarted = [this](const std::string &name) {
            // Events have to arrive on the thread that serves the loop, which is why the handlers
            // can fill the lists without a lock.
            EXPECT_TRUE(loop.isHostThread());
            EXPECT_EQ(name, address);
            events.push_back("started");
        };
        i.OnOPMLNodeProcessingStart = [this](int32_t n) { events.push_back(total(n)); };
        i.OnOPMLGroupStart = [this](int32_t level, const std::string &text, int32_t met) {
            // Recorded before the hook runs, so a hook that terminates the import still leaves
            // this start in the list.
            events.push_back(group(level, text, met));
            if (groupStarted)
                groupStarted(text);
        };
        i.OnOPMLGroupEnd = [this](int32_t level, const std::string &text, int32_t met) {
            events.push_back(end(level, text, met));
        };
        i.OnOPMLReadNode = [this](int32_t level, const std::string &tagType, const std::string &url,
                                  const std::string &text, int32_t met) {
            EXPECT_TRUE(loop.isHostThread());
            // Expected empty even for outlines that carry type="rss", so the attribute is not
            // passed on.
            EXPECT_EQ(tagType, "");
            // Recorded before the answer is given, so a feed whose answer is false, or whose
            // handler throws, is still in the list.
            events.push_back(feed(level, url, text, met));
            return answerReadNode ? answerReadNode(url) : true;
        };
        i.OnOPMLImportEnded = [this](const std::string &name) {
            EXPECT_EQ(name, address);
            events.push_back("ended");
        };
        i.OPMLImportError = [this](const std::string &error) { events.push_back("error " + error); };
        i.OnOPMLHttpWork = [this](int32_t done, int32_t totalBytes, const std::string &url, bool &terminate) {
            EXPECT_TRUE(loop.isHostThread());
            EXPECT_EQ(url, address);
            // Kept apart from events, since the number of progress reports depends on how the data
            // arrives and would make the event lists unpredictable.
            work.emplace_back(done, totalBytes);
            if (terminateWork && terminateWork(done, totalBytes))
                terminate = true;
        };
        // Comes last, so that no event can be raised before its handler is set.
        i.Start();
    }

    // Serves the host's thread until the import has finished.
    std::vector<std::string> finish() {
        // Without this thread serving the loop the import could not hand over its events. After 60
        // s it gives up with a failed check but still returns the events so far, which helps to
        // see where it stopped.
        EXPECT_TRUE(loop.runUntil([this] { return import->Finished(); }, 60s)) << "import did not end";
        return events;
    }

    // Appends to events; it does not start a new list.
    std::vector<std::string> run(const std::string &addr, TOPMLImportSettings s = {}) {
        begin(addr, std::move(s));
        return finish();
    }

    // Writes an OPML document into a temporary file and imports it.
    std::vector<std::string> runDocument(const std::string &content) {
        // The same file name is written each time, so a second document in a test replaces the
        // first.
        const std::string path = (temp.write("list.opml", content)).string();
        return run(path);
    }

    TempDir temp;
};

// Reads the file anew at each call and returns a copy, so a server handler can call it without
// sharing a string with the test.
std::string serveFile(const std::string &name) {
    return testsupport::readFile(opmlFile(name));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The walk

TEST_F(OPMLImportTest, NestedFoldersAreWalkedDepthFirstWithEveryEventInOrder) {
    // Elements other than outline are skipped with their children; the outline met count of the last
    // event is one short of the total because that skipped folder holds one outline.
    EXPECT_THAT(run(opmlFile("nested_folders.opml")), ElementsAreArray(framed(kNestedFoldersWalk)));
}

// An outline with xmlUrl is a feed, whatever it contains. Without one, a named outline is a folder
// if it has no htmlUrl or if it has children; what is left is reported like a feed with an empty
// address.
TEST_F(OPMLImportTest, GroupTestDecidesBetweenFolderAndFeed) {
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> walk;
    };
    // The total and met are counted in different ways, so met can pass the total: in the last case
    // "Outline" is not counted but is walked, which gives a total of 1 and a second feed numbered
    // 2.
    const std::vector<Case> cases{
        {"title and no addresses is a folder around its children",
         "<outline title=\"F\"><outline text=\"a\" xmlUrl=\"http://a/\"/></outline>",
         {total(2), group(0, "F", 1), feed(1, "http://a/", "a", 2), end(0, "F", 2)}},
        {"empty folder reports start and end only",
         "<outline text=\"F\"></outline>",
         {total(1), group(0, "F", 1), end(0, "F", 1)}},
        {"feed without title is named by its address",
         "<outline type=\"rss\" xmlUrl=\"http://a/\"/>",
         {total(1), feed(0, "http://a/", "http://a/", 1)}},
        // Before, white space inside a feed outline made it a folder and the subscription was lost.
        {"feed with white space inside stays a feed",
         "<outline text=\"a\" xmlUrl=\"http://a/\">\n   </outline>",
         {total(1), feed(0, "http://a/", "a", 1)}},
        // Before, a feed outline with outlines inside was reported as a folder and its own address lost.
        {"feed with outlines inside is a feed, its children one level deeper",
         "<outline text=\"a\" xmlUrl=\"http://a/\"><outline text=\"b\" xmlUrl=\"http://b/\"/></outline>",
         {total(2), feed(0, "http://a/", "a", 1), feed(1, "http://b/", "b", 2)}},
        {"site link with children is a folder",
         "<outline text=\"S\" htmlUrl=\"http://s/\"><outline text=\"b\" xmlUrl=\"http://b/\"/></outline>",
         {total(2), group(0, "S", 1), feed(1, "http://b/", "b", 2), end(0, "S", 2)}},
        {"site link alone is reported as an outline without address",
         "<outline text=\"S\" htmlUrl=\"http://s/\"/>",
         {total(1), feed(0, "", "S", 1)}},
        {"outline without attributes is no folder",
         "<outline><outline text=\"b\" xmlUrl=\"http://b/\"/></outline>",
         {total(2), feed(0, "", "", 1), feed(1, "http://b/", "b", 2)}},
        {"outline names compare without case, the total counts exact names",
         "<Outline text=\"a\" xmlUrl=\"http://a/\"/><outline text=\"b\" xmlUrl=\"http://b/\"/>",
         {total(1), feed(0, "http://a/", "a", 1), feed(0, "http://b/", "b", 2)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's events are still there and would stand in front of the new ones.
        events.clear();
        EXPECT_THAT(runDocument(opmlDocument(c.body)), ElementsAreArray(framed(c.walk)));
    }
}

// The total covers the whole document, the walk only the body: 2 are announced and met ends at 1.
// Progress shown from these numbers need not reach its end.
TEST_F(OPMLImportTest, OutlinesInHeadCountButAreNotWalked) {
    EXPECT_THAT(runDocument("<opml><head><outline text=\"h\"/></head><body><outline text=\"a\" "
                            "xmlUrl=\"http://a/\"/></body></opml>"),
                ElementsAre("started", total(2), feed(0, "http://a/", "a", 1), "ended"));
}

// A feed with outlines inside has no end event. "Bonus episodes" comes at level 2 below the feed
// "Weekly show" at level 1, and the next event already closes "Podcasts".
TEST_F(OPMLImportTest, FilesInTheStyleOfCommonReadersImportEveryFeed) {
    EXPECT_THAT(run(opmlFile("reader_categories.opml")),
                ElementsAreArray(framed({
                    total(6),
                    group(0, "Programming", 1),
                    feed(1, "http://code.example/feed/", "Code log", 2),
                    feed(1, "http://tools.example/rss?format=xml&lang=en", "Tools & tricks", 3),
                    end(0, "Programming", 3),
                    group(0, "Podcasts", 4),
                    feed(1, "http://audio.example/weekly.rss", "Weekly show", 5),
                    feed(2, "http://audio.example/bonus.rss", "Bonus episodes", 6),
                    end(0, "Podcasts", 6),
                })));
}

// All 6 outlines are reported and take a number, also the one with only a name and the one with
// neither name nor address.
TEST_F(OPMLImportTest, AttributeValuesAreTrimmedAndDecodedExactlyOnce) {
    // Attribute names compare without case; of text and title the later one wins. References are
    // resolved by the parser once: before, the address was decoded again and "&amp;amp;" became "&".
    EXPECT_THAT(run(opmlFile("reader_flat.opml")),
                ElementsAreArray(framed({
                    total(6),
                    feed(0, "http://padded.example/rss", "Padded title", 1),
                    feed(0, "http://upper.example/rss", "Upper-case names", 2),
                    feed(0, "http://order.example/rss", "Second", 3),
                    feed(0, "", "Site only", 4),
                    feed(0, "http://refs.example/?a=1&amp;b=2&c=3", "Caf\u00e9 <Noir> &amp; more", 5),
                    feed(0, "", "", 6),
                })));
}

// Both files have characters beyond ASCII in a folder name as well as in a feed name, so the texts
// of the start, feed and end events are all checked.
TEST_F(OPMLImportTest, OtherEncodingsArriveAsUtf8) {
    EXPECT_THAT(run(opmlFile("latin1.opml")),
                ElementsAreArray(framed({
                    total(3),
                    group(0, "Fran\u00e7ais", 1),
                    feed(1, "http://cafe.example/atom", "Caf\u00e9 cr\u00e8me", 2),
                    feed(1, "http://muenchen.example/rss", "M\u00fcnchen \u00bd", 3),
                    end(0, "Fran\u00e7ais", 3),
                })));
    events.clear();
    EXPECT_THAT(run(opmlFile("utf16.opml")), ElementsAreArray(framed({
                                                 total(2),
                                                 group(0, "\u65e5\u672c", 1),
                                                 feed(1, "http://utf16.example/rss", "Caf\u00e9 \u20ac", 2),
                                                 end(0, "\u65e5\u672c", 2),
                                             })));
}

TEST_F(OPMLImportTest, FiftyLevelsOfFoldersOpenAndCloseInOrder) {
    constexpr int kLevels = 50;
    std::string body;
    std::vector<std::string> walk{total(kLevels)};
    // Makes 49 folders, levels 0 to 48, each the only child of the one before, so folder i is
    // outline number i + 1. The feed added after the loop is the 50th outline, at level 49.
    for (int i = 0; i < kLevels - 1; ++i) {
        body += "<outline text=\"L" + std::to_string(i) + "\">";
        walk.push_back(group(i, "L" + std::to_string(i), i + 1));
    }
    body += "<outline text=\"deep\" xmlUrl=\"http://deep/\"/>";
    walk.push_back(feed(kLevels - 1, "http://deep/", "deep", kLevels));
    // Closes from the inside out. No outline follows the feed, so each end carries the same count,
    // 50.
    for (int i = kLevels - 2; i >= 0; --i) {
        body += "</outline>";
        walk.push_back(end(i, "L" + std::to_string(i), kLevels));
    }
    EXPECT_THAT(runDocument(opmlDocument(body)), ElementsAreArray(framed(walk)));
}

TEST_F(OPMLImportTest, NestingBeyondTheParsersDepthLimitIsWalkedAsFarAsItWasRead) {
    std::string body;
    for (int i = 0; i < 2000; ++i)
        body += "<outline text=\"L\">";
    for (int i = 0; i < 2000; ++i)
        body += "</outline>";
    const auto got = runDocument(opmlDocument(body));
    ASSERT_GE(got.size(), 4u);
    // Index 0 is "started" and 1 the total, so the first folder is at 2.
    EXPECT_EQ(got[2], group(0, "L", 1));
    EXPECT_EQ(got.back(), "ended");
    // A full walk would give 2000 starts and 2000 ends besides the framing events. Staying below
    // 4000 shows that the reading stopped early, without tying the test to the parser's exact
    // limit.
    EXPECT_LT(got.size(), 2u * 2000u);
}

TEST_F(OPMLImportTest, TenThousandOutlinesAreAllReported) {
    // 100 folders of 99 feeds each; every feed appears twice, so repeats are reported as they come.
    std::string body;
    // 100 folders with 99 feeds each are 100 * (1 + 99) = 10000 outlines.
    std::vector<std::string> walk{total(10000)};
    int met = 0;
    for (int f = 0; f < 100; ++f) {
        const std::string name = "Folder " + std::to_string(f);
        body += "<outline text=\"" + name + "\">";
        walk.push_back(group(0, name, ++met));
        for (int i = 0; i < 99; ++i) {
            // Folder f and folder f + 50 get the same addresses: feed 0 is number 0 in folders 0
            // and 50, and number 99 in folders 1 and 51. An import that dropped repeats would lose
            // half of the feeds.
            const std::string url = "http://feeds.example/" + std::to_string((f % 50) * 99 + i);
            body += "<outline type=\"rss\" text=\"t\" xmlUrl=\"" + url + "\"/>";
            walk.push_back(feed(1, url, "t", ++met));
        }
        body += "</outline>";
        // met is not raised here, so the end repeats the number of the folder's last feed: 100 for
        // the first folder.
        walk.push_back(end(0, name, met));
    }
    EXPECT_THAT(runDocument(opmlDocument(body)), ElementsAreArray(framed(walk)));
}

TEST_F(OPMLImportTest, ReadNodeAnsweringFalseEndsTheWalkAndEndedStillFollows) {
    // Refuses the fourth outline. It is still reported, then the two open folders are closed with
    // 4, and nothing after them is walked although the total said 10.
    answerReadNode = [](const std::string &url) { return url != "http://news.example/city.xml"; };
    EXPECT_THAT(run(opmlFile("nested_folders.opml")),
                ElementsAreArray(framed({
                    total(10),
                    group(0, "News", 1),
                    feed(1, "http://news.example/world.xml", "World", 2),
                    group(1, "Local", 3),
                    feed(2, "http://news.example/city.xml", "City", 4),
                    end(1, "Local", 4),
                    end(0, "News", 4),
                })));
}

// The thread reads ahead of the host: a walk ended deep inside a long list still ends at that outline,
// and the folders open there are closed with the count of outlines met when it ended.
TEST_F(OPMLImportTest, AWalkEndedInsideALongListEndsAtThatOutline) {
    // 3 folders of 2 sub-folders of 150 feeds: 909 outlines.
    std::string body;
    // One expected event with what is needed to cut the list at any place: subject finds the
    // outline where the walk ends, opens and closes tell which folders are open there.
    struct Step {
        std::string event;
        std::string subject; // the feed's address or the folder's text
        bool opens = false, closes = false;
    };
    std::vector<Step> walk;
    int met = 0;
    // Each folder makes 1 + 2 * (1 + 150) = 303 outlines, three of them 909.
    for (int f = 0; f < 3; ++f) {
        const std::string name = "F" + std::to_string(f);
        body += "<outline text=\"" + name + "\">";
        walk.push_back({group(0, name, ++met), name, true});
        for (int s = 0; s < 2; ++s) {
            const std::string sub = name + "." + std::to_string(s);
            body += "<outline text=\"" + sub + "\">";
            walk.push_back({group(1, sub, ++met), sub, true});
            for (int i = 0; i < 150; ++i) {
                // The sub-folder's name is part of the address, so each address occurs once and a
                // case can name a single feed by it.
                const std::string url = "http://feeds.example/" + sub + "/" + std::to_string(i);
                body += "<outline text=\"t\" xmlUrl=\"" + url + "\"/>";
                walk.push_back({feed(2, url, "t", ++met), url});
            }
            body += "</outline>";
            walk.push_back({end(1, sub, met), sub, false, true});
        }
        body += "</outline>";
        walk.push_back({end(0, name, met), name, false, true});
    }
    const std::string list = temp.write("long.opml", opmlDocument(body)).string();

    struct Case {
        const char *label;
        std::string at; // the feed that answers false, or the folder whose start handler terminates
        bool folder;
    };
    for (const Case &c :
         {Case{"first feed", "http://feeds.example/F0.0/0", false},
          Case{"feed in the second batch", "http://feeds.example/F1.0/87", false},
          Case{"last feed of a folder", "http://feeds.example/F1.1/149", false},
          Case{"folder start", "F2.0", true}, Case{"last feed", "http://feeds.example/F2.1/149", false}}) {
        SCOPED_TRACE(c.label);
        events.clear();
        // In the folder cases each feed is accepted, so only Terminate() can end the walk. Both
        // hooks refer to c and are set again for each case; run() returns before c changes.
        answerReadNode = [&](const std::string &url) { return c.folder || url != c.at; };
        // Terminate() is called on the host's thread from inside the start event. The folder just
        // opened must still get its end.
        groupStarted = [&](const std::string &text) {
            if (c.folder && text == c.at)
                import->Terminate();
        };
        // What the walk gives up to the outline that ends it, then the ends of the folders still open.
        std::vector<std::string> expected{total(909)};
        // Holds the folders from the outermost in, so a folder's index is also its level, and the
        // loop after the walk can pass the index to end().
        std::vector<std::string> open;
        int metAtEnd = 0;
        for (const Step &step : walk) {
            expected.push_back(step.event);
            if (step.opens)
                open.push_back(step.subject);
            if (step.closes)
                open.pop_back();
            if (step.subject == c.at && !step.closes) {
                // The count is the last word of the event's text. For feed 87 of F1.0 it is 303 +
                // 1 + 1 + 88 = 393, so the list then closes F1.0 at level 1 and F1 at level 0,
                // both with 393.
                metAtEnd = std::stoi(step.event.substr(step.event.rfind(' ') + 1));
                break;
            }
        }
        for (size_t i = open.size(); i-- > 0;)
            expected.push_back(end(static_cast<int>(i), open[i], metAtEnd));
        EXPECT_THAT(run(list), ElementsAreArray(framed(expected)));
    }
}

// Unlike a false answer, an exception closes no folders: "News" is open here and gets no end
// event.
TEST_F(OPMLImportTest, FailingHandlerEndsTheImportWithTheFailureMessage) {
    // The ended event comes first, then the error naming the handler's message and the file.
    answerReadNode = [](const std::string &) -> bool { throw std::runtime_error("tree is full"); };
    const std::string path = opmlFile("nested_folders.opml");
    EXPECT_THAT(run(path), ElementsAre("started", total(10), group(0, "News", 1),
                                       feed(1, "http://news.example/world.xml", "World", 2), "ended",
                                       failed("tree is full", path)));
}

TEST_F(OPMLImportTest, TruncatedFileIsWalkedAsFarAsItIsValid) {
    const auto got = run(opmlFile("truncated.opml"));
    // Stops the test here if there are too few events, because the checks below index up to 3.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], "started");
    EXPECT_EQ(got[2], group(0, "Folder", 1));
    EXPECT_EQ(got[3], feed(1, "http://complete.example/rss", "Complete", 2));
    EXPECT_EQ(got.back(), "ended");
}

// Before, a "<br>" inside an attribute value made the recovering parser hide the outlines after it in
// a "br" element, the damaged outline became an empty folder named after its text, and the import
// ended as a whole one.
TEST_F(OPMLImportTest, ADamagedListIsWalkedAsFarAsItCanBeReadAndTheDamageReported) {
    // The damaged outline takes a number but gives no event: met goes from 2 to 4, and the last
    // feed still has the 6 of the total. The error names the line and how many outlines were left
    // out.
    const auto got = run(opmlFile("damaged_attribute.opml"));
    EXPECT_THAT(got, ElementsAre("started", total(6), group(0, "Science", 1),
                                 feed(1, "http://orbit.example/rss", "Orbit", 2),
                                 feed(1, "http://fossils.example/rss", "Fossils", 4),
                                 feed(1, "http://comets.example/rss", "Comets", 5),
                                 feed(1, "http://weather.example/rss", "Weather", 6), end(0, "Science", 6),
                                 "error The OPML file was read in part: line 7: Unescaped '<' not allowed in "
                                 "attributes values; 1 damaged outline without an address left out",
                                 "ended"));
}

TEST_F(OPMLImportTest, AListCutShortOrNestedTooDeepSaysWhereItsReadingStopped) {
    std::string deep;
    for (int i = 0; i < 2000; ++i)
        deep += "<outline text=\"L\">";
    for (int i = 0; i < 2000; ++i)
        deep += "</outline>";
    // The errors are compared by their beginning only; for the truncated file the parser's own
    // text follows the line number.
    struct Case {
        std::string label, path, error;
    } cases[] = {
        {"truncated", opmlFile("truncated.opml"), "error The OPML file was read in part: line 7: "},
        {"nested", temp.write("deep.opml", opmlDocument(deep)).string(),
         "error The OPML file was read in part: line 2: outlines nested deeper than the parser's limit were "
         "left out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        events.clear();
        const auto got = run(c.path);
        ASSERT_GE(got.size(), 2u);
        // A partly read list is still an import that ran to its end, so its error stands just
        // before "ended", which stays the last event.
        EXPECT_THAT(got[got.size() - 2], StartsWith(c.error));
        EXPECT_EQ(got.back(), "ended");
        // The cut outline does not become a folder.
        EXPECT_THAT(got, Not(::testing::Contains(AllOf(StartsWith("group"), HasSubstr("\"Cut\"")))));
    }
}

TEST_F(OPMLImportTest, AWholeListRaisesNoError) {
    // Repairs the reader makes before parsing (a bare ampersand, an HTML entity) lose nothing.
    const auto got =
        runDocument(opmlDocument("<outline text=\"A &nbsp; B\" xmlUrl=\"http://a.example/?x=1&y=2\"/>"));
    // The bytes C2 A0 are the no-break space of "&nbsp;" in UTF-8. The bare ampersand in the
    // address must come through as it is, with no error event.
    EXPECT_THAT(got, ElementsAre("started", total(1), feed(0, "http://a.example/?x=1&y=2", "A \xC2\xA0 B", 1),
                                 "ended"));
}

// ---------------------------------------------------------------------------------------------------------
// Files that are not OPML

TEST_F(OPMLImportTest, FilesThatAreNotOpmlEndWithTheirMessage) {
    struct Case {
        const char *file;
        const char *error;
    };
    const std::vector<Case> cases{
        {"wrong_root.xml", "OPML file has invalid rootnode"},
        {"upper_root.opml", "OPML file has invalid rootnode"},
        {"no_body.opml", "OPML file has no body tag"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        events.clear();
        // These documents are turned down before the walk, so no total is announced. The error
        // comes before "ended", in contrast to files that cannot be read at all.
        EXPECT_THAT(run(opmlFile(c.file)), ElementsAre("started", std::string("error ") + c.error, "ended"));
    }
}

TEST_F(OPMLImportTest, UnreadableFilesEndWithTheImportFailure) {
    // A file that is not XML, one that does not exist and an empty one end alike: "ended" first,
    // then the error. The cause in the middle of the text differs, so only its beginning and end
    // are compared.
    for (const std::string &path : {opmlFile("not_xml.opml"), (temp / "missing.opml").string(),
                                    temp.write("empty.opml", "").string()}) {
        SCOPED_TRACE(path);
        events.clear();
        EXPECT_THAT(run(path), ElementsAre("started", "ended",
                                           AllOf(StartsWith("error OPML import failed !\r\n"),
                                                 EndsWith("\r\n\r\n" + path))));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Addresses

TEST_F(OPMLImportTest, ListFromAnAddressGivesTheSameWalkAndReportsProgress) {
    const std::string content = serveFile("nested_folders.opml"); // outlives the server's threads
    HttpTestServer server;
    server.on("/list.opml", [&](HttpExchange &ex) {
        ex.reply(200, content, {{"Content-Type", "text/x-opml"}});
    });
    EXPECT_THAT(run(server.url("/list.opml")), ElementsAreArray(framed(kNestedFoldersWalk)));
    ASSERT_FALSE(work.empty());
    const auto size = static_cast<int32_t>(content.size());
    // The number of progress events may vary, but the last one has to report the whole size as
    // done.
    EXPECT_EQ(work.back(), std::make_pair(size, size));
    // One import makes one request: the list is neither asked for in advance nor fetched twice.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "Kelpo");
}

// Before, an https address was not fetched but opened as a file name, and the import failed.
TEST_F(OPMLImportTest, HttpsAddressIsDownloaded) {
    const auto &certs = TestCertificates::get();
    HttpTestServer server(certs.server);
    server.on("/list.opml", [](HttpExchange &ex) { ex.reply(200, serveFile("nested_folders.opml")); });
    auto s = settings();
    // The server uses a certificate made for the tests, so the import needs the CA file of the
    // same set to accept it.
    s.caFile = certs.caFile.string();
    const std::string url = server.url("/list.opml");
    // Makes sure that the address really is https; over plain HTTP the test would pass without
    // showing anything.
    ASSERT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_THAT(run(url, s), ElementsAreArray(framed(kNestedFoldersWalk)));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OPMLImportTest, AddressIsTrimmedAndItsSchemeComparedWithoutCase) {
    HttpTestServer server;
    server.on("/list.opml", [](HttpExchange &ex) { ex.reply(200, serveFile("nested_folders.opml")); });
    std::string url = server.url("/list.opml");
    // Replaces just the four letters of the scheme, so the rest of the address stays valid.
    url.replace(0, 4, "HTTP");
    EXPECT_THAT(run("  " + url + " "), ElementsAreArray(framed(kNestedFoldersWalk)));
}

TEST_F(OPMLImportTest, AnswersThatAreNotOpmlEndWithTheirMessage) {
    HttpTestServer server;
    server.on("/page.html", [](HttpExchange &ex) {
        ex.reply(200,
                 "<!DOCTYPE html>\n<html><head><title>Feeds</title></head><body><p>Moved.<br></body></html>",
                 {{"Content-Type", "text/html"}});
    });
    // Sent raw to give the status a reason text of its own. The error expected below is this text
    // and not the usual one for 503, so it must come from the status line.
    server.on("/busy", [](HttpExchange &ex) {
        ex.sendRaw("HTTP/1.1 503 Come back later\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    // Redirects to itself without end, so only the limit on redirects can stop it. The refused
    // answer then counts as the result, and its reason text "Found" becomes the error.
    server.on("/loop", [](HttpExchange &ex) { ex.redirect(302, "/loop"); });
    struct Case {
        const char *path;
        const char *error;
    };
    const std::vector<Case> cases{
        {"/page.html", "OPML file has invalid rootnode"},
        {"/missing.opml", "Not Found"},
        {"/busy", "Come back later"},
        {"/loop", "Found"}, // the fourth redirect is not followed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        events.clear();
        EXPECT_THAT(run(server.url(c.path)),
                    ElementsAre("started", std::string("error ") + c.error, "ended"));
    }
    // One request for each of the first three addresses. The loop takes four: the first one and
    // the three redirects that are followed.
    EXPECT_EQ(server.requests().size(), 1u + 1u + 1u + 4u);
}

// Uses up the limit exactly, with a different form of target each time: an absolute path, a full
// address and a relative one, which resolves against /c to /lists/list.opml.
TEST_F(OPMLImportTest, RedirectsAreFollowedThreeTimes) {
    HttpTestServer server;
    server.on("/a", [](HttpExchange &ex) { ex.redirect(301, "/b"); });
    server.on("/b", [&](HttpExchange &ex) { ex.redirect(302, server.url("/c")); });
    server.on("/c", [](HttpExchange &ex) { ex.redirect(307, "lists/list.opml"); });
    server.on("/lists/list.opml", [](HttpExchange &ex) { ex.reply(200, serveFile("nested_folders.opml")); });
    EXPECT_THAT(run(server.url("/a")), ElementsAreArray(framed(kNestedFoldersWalk)));
}

TEST_F(OPMLImportTest, CredentialsInTheAddressAnswerTheServersChallenge) {
    HttpTestServer server;
    // A request without the right header is answered with the challenge, so the import may send
    // the credentials at once or only after the 401.
    server.on("/private.opml", [](HttpExchange &ex) {
        if (ex.request().header("Authorization") == testsupport::basicAuthorization("ann", "secret"))
            ex.reply(200, serveFile("nested_folders.opml"));
        else
            ex.reply(401, "", {{"WWW-Authenticate", "Basic realm=\"lists\""}});
    });
    std::string url = server.url("/private.opml");
    // Puts the user and password right behind the scheme. begin() masks them in the address that
    // the handlers expect.
    url.insert(std::string("http://").size(), "ann:secret@");
    EXPECT_THAT(run(url), ElementsAreArray(framed(kNestedFoldersWalk)));
    events.clear();
    // With no credentials to offer, the 401 is the final answer and its reason text becomes the
    // error.
    EXPECT_THAT(run(server.url("/private.opml")), ElementsAre("started", "error Unauthorized", "ended"));
}

// Before, the whole answer was kept in memory with no cap (1 GiB gave 3.1 GB at the peak), and a
// failure text repeated the address with its password.
TEST_F(OPMLImportTest, AnAnswerIsCappedAsFeedsAreAndItsAddressShownWithoutCredentials) {
    const std::string list = serveFile("nested_folders.opml");
    // 6 << 20 is 6291456 bytes, above the cap of 5242880. White space after the root element is
    // valid XML, so nothing but the size can be the reason for the failure.
    const std::string padding(6u << 20, ' ');
    HttpTestServer server;
    server.on("/gzip.opml", [&](HttpExchange &ex) { ex.replyGzip(200, list); });
    server.on("/big.opml", [&](HttpExchange &ex) { ex.reply(200, list + padding); });
    // Spaces pack very well, so what is sent is far smaller than the cap; the limit has to hold
    // for the unpacked bytes.
    server.on("/bomb.opml", [&](HttpExchange &ex) { ex.replyGzip(200, list + padding); });
    // A chunked answer does not announce its length, so going over the cap can only be noticed
    // while reading.
    server.on("/chunked.opml", [&](HttpExchange &ex) { ex.replyChunked(200, {list, padding}); });
    EXPECT_THAT(run(server.url("/gzip.opml")), ElementsAreArray(framed(kNestedFoldersWalk)));
    for (const char *path : {"/big.opml", "/bomb.opml", "/chunked.opml"}) {
        SCOPED_TRACE(path);
        events.clear();
        std::string url = server.url(path);
        url.insert(std::string("http://").size(), "ann:Pw-in-url@");
        const auto got = run(url);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_THAT(got[2], HasSubstr("The list is larger than 5242880 bytes"));
        EXPECT_THAT(got[2], Not(HasSubstr("Pw-in-url")));
        // The user name is masked together with the password.
        EXPECT_THAT(got[2], HasSubstr("http://***@127.0.0.1"));
    }
}

TEST_F(OPMLImportTest, ProxyIsUsedOnlyWhenEnabled) {
    HttpTestServer origin;
    origin.on("/list.opml", [](HttpExchange &ex) { ex.reply(200, serveFile("nested_folders.opml")); });
    HttpTestServer proxy;
    proxy.enableProxy(std::make_pair(std::string("pu"), std::string("pp")));
    // Both runs share these settings and differ only in enabled, so a filled-in server and port
    // alone must not switch the proxy on.
    auto s = settings();
    s.proxy.server = "127.0.0.1";
    s.proxy.port = proxy.port();
    s.proxy.userName = "pu";
    s.proxy.password = "pp";

    s.proxy.enabled = false;
    EXPECT_THAT(run(origin.url("/list.opml"), s), ElementsAreArray(framed(kNestedFoldersWalk)));
    // The first import went straight to the origin.
    EXPECT_TRUE(proxy.requests().empty());

    s.proxy.enabled = true;
    events.clear();
    EXPECT_THAT(run(origin.url("/list.opml"), s), ElementsAreArray(framed(kNestedFoldersWalk)));
    ASSERT_FALSE(proxy.requests().empty());
    // A proxy is sent the full address as the request target, not just the path. The last request
    // is looked at, since a first one may only have drawn the proxy's demand for a login.
    EXPECT_EQ(proxy.requests().back().target, origin.url("/list.opml"));
    // One direct request and one passed on by the proxy.
    EXPECT_EQ(origin.requests().size(), 2u);
}

TEST_F(OPMLImportTest, ProxySettingsComeFromTheConfiguration) {
    const std::string ini = temp.write("nyrvo.ini", "[conf]\nproxyEnabled=1\nproxyserver=proxy.local\n"
                                                    "proxyport=3128\nproxyusername=pu\n")
                                .string();
    TConfiguration configuration;
    configuration.LoadFromFile(ini);
    // The ini file above holds no password; it is set on the loaded configuration, and
    // FromConfiguration has to pick it up with the rest.
    configuration.SetProxyString(cProxyPassword, "pp");
    const auto proxy = TOPMLProxySettings::FromConfiguration(configuration);
    EXPECT_TRUE(proxy.enabled);
    EXPECT_EQ(proxy.server, "proxy.local");
    EXPECT_EQ(proxy.port, 3128);
    EXPECT_EQ(proxy.userName, "pu");
    EXPECT_EQ(proxy.password, "pp");
}

TEST_F(OPMLImportTest, AddressThatTimesOutEndsWithTheImportFailure) {
    HttpTestServer server;
    server.on("/slow.opml", [](HttpExchange &ex) { ex.pause(30s); });
    auto s = settings();
    // The server stays silent for 30 s, so the import gives up after 1 s, long before finish()
    // would.
    s.readTimeoutMs = 1000;
    const std::string url = server.url("/slow.opml");
    EXPECT_THAT(run(url, s),
                ElementsAre("started", "ended",
                            AllOf(StartsWith("error OPML import failed !\r\n"), EndsWith("\r\n\r\n" + url))));
    // Nothing of the list arrived, so no progress may have been reported.
    EXPECT_TRUE(work.empty());
}

TEST_F(OPMLImportTest, RefusedConnectionEndsWithTheImportFailure) {
    std::string url;
    {
        // Lives only for this block. Once it is destroyed nothing listens on its port, while the
        // address that was copied out is still well formed.
        HttpTestServer closed;
        url = closed.url("/list.opml");
    }
    EXPECT_THAT(run(url),
                ElementsAre("started", "ended",
                            AllOf(StartsWith("error OPML import failed !\r\n"), EndsWith("\r\n\r\n" + url))));
}

TEST_F(OPMLImportTest, WorkHandlerSettingTerminateAbortsTheDownload) {
    HttpTestServer server;
    server.on("/slow.opml",
              [](HttpExchange &ex) { ex.trickle(200, serveFile("nested_folders.opml"), 20ms); });
    // Asks to stop at the first progress event. The slow sending makes sure that most of the list
    // is still to come then.
    terminateWork = [](int32_t, int32_t) { return true; };
    EXPECT_THAT(run(server.url("/slow.opml")),
                ElementsAre("started", "error OPML file download was aborted !", "ended"));
    // No progress is reported after the handler has asked to stop.
    ASSERT_EQ(work.size(), 1u);
    // The total is the full size from the first event on, although the download had only begun.
    EXPECT_EQ(work[0].second, static_cast<int32_t>(serveFile("nested_folders.opml").size()));
}

TEST_F(OPMLImportTest, StopDuringAStalledDownloadEndsWithoutFurtherEvents) {
    HttpTestServer server;
    server.on("/stall.opml", [](HttpExchange &ex) { ex.pause(60s); });
    // The same stalled download is ended in two ways: by destroying the import, and by the
    // engine's stop flag with the import left in place.
    for (bool byEngine : {false, true}) {
        SCOPED_TRACE(byEngine ? "engine stop" : "destruction");
        events.clear();
        // Declared before the import is started; the import is reset further down while the flag
        // still exists.
        TStopFlag engineStop;
        auto s = settings();
        s.engineStop = &engineStop;
        begin(server.url("/stall.opml"), s);
        // Waits for "started" and for the request to reach the server, so that the stop meets a
        // download under way and not one yet to begin.
        ASSERT_TRUE(loop.runUntil([&] { return !events.empty() && server.requests().size() > 0; }, 30s));
        if (byEngine) {
            engineStop.set();
            // With the flag set the import must finish by itself, well before the server's pause
            // of 60 s is over.
            EXPECT_TRUE(loop.runUntil([&] { return import->Finished(); }, 30s));
        }
        import.reset(); // joins the thread: returns only once the download was cancelled
        // Runs whatever is still queued in the loop; none of it may reach the handlers any more,
        // not even "ended".
        loop.processPending();
        EXPECT_THAT(events, ElementsAre("started"));
    }
}

// Events the thread read ahead are not raised once the engine stops, even from inside a handler.
TEST_F(OPMLImportTest, AnEngineStopInsideAHandlerEndsTheImportWithoutFurtherEvents) {
    std::string body;
    // The total is announced for all 600, but the events expected stop at feed 300, and there is
    // no "ended".
    std::vector<std::string> expected{"started", total(600)};
    for (int i = 1; i <= 600; ++i) {
        const std::string url = "http://feeds.example/" + std::to_string(i);
        body += "<outline text=\"t\" xmlUrl=\"" + url + "\"/>";
        if (i <= 300)
            expected.push_back(feed(0, url, "t", i));
    }
    TStopFlag engineStop;
    auto s = settings();
    s.engineStop = &engineStop;
    answerReadNode = [&](const std::string &url) {
        // Feed 300 is recorded before this hook runs, so it is the last event. The answer stays
        // true, so that the flag and not the answer ends the walk.
        if (url == "http://feeds.example/300")
            engineStop.set();
        return true;
    };
    begin(temp.write("flat.opml", opmlDocument(body)).string(), s);
    EXPECT_TRUE(loop.runUntil([&] { return import->Finished(); }, 60s));
    import.reset(); // before the stop flag it follows
    loop.processPending();
    EXPECT_THAT(events, ElementsAreArray(expected));
}

TEST_F(OPMLImportTest, DestroyingTheImportWhileAnEventWaitsForTheHostDoesNotHang) {
    // The host never serves the loop, so the thread waits in its first hand-over.
    begin(opmlFile("nested_folders.opml"), settings());
    // A queued event means that the thread has reached its first hand-over. Waiting in finish()
    // instead would serve the loop and let the event through.
    while (loop.queuedCount() == 0)
        std::this_thread::yield();
    import.reset();
    // The event may still be in the queue after its import is gone. Running it now must neither
    // reach a handler nor touch the destroyed object.
    loop.processPending();
    EXPECT_TRUE(events.empty());
}
