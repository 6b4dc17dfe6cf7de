// The key file behind desktop entries, mimeapps.list and the program's own store.
#include "platform/keyvaluestore.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using platform::KeyValueStore;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A failing stat gives 0, so two missing files would compare as equal; the callers below check
// with stat or save that the file exists before they compare inodes.
ino_t inodeOf(const std::filesystem::path &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST(KeyValueStore, EditsKeepCommentsOrderAndOtherGroups) {
    TempDir dir;
    const auto file = dir.write("mimeapps.list", "# user's own comment\n"
                                                 "[Default Applications]\n"
                                                 "text/html=firefox.desktop;\n"
                                                 "\n"
                                                 "[Added Associations]\n"
                                                 "image/png = viewer.desktop;\n");
    KeyValueStore kv(file);
    EXPECT_EQ(kv.value("Added Associations", "image/png"), "viewer.desktop;"); // blanks around "=" dropped
    // The key exists in the other group, and a lookup must not fall through to it.
    EXPECT_EQ(kv.value("Default Applications", "image/png"), std::nullopt);
    // setRawValue stores the text as it stands, while setValue escapes it first. The new key lands
    // after the last entry of its group and before the blank line that sets off the next header.
    kv.setRawValue("Default Applications", "x-scheme-handler/feed", "nyrvo-feed.desktop;");
    // An existing key is changed in its own line, so text/html stays ahead of the handler that was
    // added before this call.
    kv.setRawValue("Default Applications", "text/html", "other.desktop;");
    // An unknown group is created at the end of the text, with a blank line in front of its
    // header.
    kv.setValue("Removed Associations", "a/b", "c");
    // The image/png line still has its blanks around "=", which shows that untouched lines are
    // kept as read and not written anew from parsed pairs.
    EXPECT_EQ(kv.text(), "# user's own comment\n"
                         "[Default Applications]\n"
                         "text/html=other.desktop;\n"
                         "x-scheme-handler/feed=nyrvo-feed.desktop;\n"
                         "\n"
                         "[Added Associations]\n"
                         "image/png = viewer.desktop;\n"
                         "\n"
                         "[Removed Associations]\n"
                         "a/b=c\n");
    EXPECT_TRUE(kv.remove("Default Applications", "text/html"));
    // The first call took the line out, so there is nothing left to remove and the result is
    // false.
    EXPECT_FALSE(kv.remove("Default Applications", "text/html"));
    EXPECT_EQ(kv.keys("Default Applications"), std::vector<std::string>{"x-scheme-handler/feed"});
    EXPECT_TRUE(kv.hasGroup("Added Associations"));
    EXPECT_FALSE(kv.hasGroup("added associations")); // groups are matched exactly
}

TEST(KeyValueStore, ValuesSurviveTheKeyFileEscapes) {
    TempDir dir;
    // Each pair holds a value and its escaped form. Blanks at the two ends become \s because the
    // reader would trim them; blanks inside stay as they are. A backslash is doubled, so that "\x"
    // in a path is not taken for an escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {" leading and trailing ", "\\sleading and trailing\\s"},
        {"two\nlines\r\tand tab", "two\\nlines\\r\\tand tab"},
        {"C:\\Program Files\\x", "C:\\\\Program Files\\\\x"},
        {"", ""},
    };
    // The rounds share one store.conf, so each one also replaces the value that the round before
    // it saved.
    for (const auto &[value, raw] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(KeyValueStore::escape(value), raw);
        EXPECT_EQ(KeyValueStore::unescape(raw), value);
        KeyValueStore kv(dir / "store.conf");
        kv.setValue("G", "k", value);
        kv.save();
        // A second store reads the file again, which takes the value through saving and parsing
        // and not just through memory.
        EXPECT_EQ(KeyValueStore(dir / "store.conf").value("G", "k"), value);
    }
    // List separators and unknown escapes are not ours to undo.
    EXPECT_EQ(KeyValueStore::unescape("a\\;b;c\\"), "a\\;b;c\\");
}

TEST(KeyValueStore, SavesOnlyWhatChangedThroughARename) {
    TempDir dir;
    const auto file = dir / "sub" / "folder" / "entry.desktop";
    KeyValueStore kv(file); // a missing file is an empty store
    EXPECT_EQ(kv.text(), "");
    kv.setValue("Desktop Entry", "Exec", "prog %u");
    // The result tells whether anything was written. The mode given here is the one the finished
    // file must have, as checked below.
    EXPECT_TRUE(kv.save(0600)); // folders are created
    EXPECT_EQ(readFile(file), "[Desktop Entry]\nExec=prog %u\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const ino_t first = inodeOf(file);

    KeyValueStore again(file);
    // Setting a key to the value it already has does not mark the store as changed, so save has
    // nothing to do and returns false.
    again.setValue("Desktop Entry", "Exec", "prog %u");
    EXPECT_FALSE(again.save());
    EXPECT_EQ(inodeOf(file), first); // untouched

    again.setValue("Desktop Entry", "Exec", "other %u");
    EXPECT_TRUE(again.save());
    // The new file is created while the old one still exists, so the two cannot share an inode on
    // one file system.
    EXPECT_NE(inodeOf(file), first); // replaced by a rename, never rewritten in place
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1); // no temporary file left behind
}

TEST(KeyValueStore, FailedWriteThrowsAndLeavesNothing) {
    TempDir dir;
    // A regular file in the place of a folder makes the write fail for every user, even for root,
    // which a folder without write permission would not.
    dir.write("blocker", "a file where a folder should be");
    KeyValueStore kv(dir / "blocker" / "keys.conf");
    // The store needs a change here, as save skips the write when nothing has changed and would
    // then not reach the failing path.
    kv.setValue("G", "k", "v");
    EXPECT_THROW(kv.save(), platform::KeyValueStoreError);
    EXPECT_THROW(platform::WriteFileAtomic(dir / "blocker" / "x", "data"), platform::KeyValueStoreError);
}

TEST(KeyValueStore, KeysBeforeTheFirstGroupAndCrLfFiles) {
    TempDir dir;
    const auto file = dir.write("odd.conf", "top=1\r\n[G]\r\nk=v\r\n");
    KeyValueStore kv(file);
    EXPECT_EQ(kv.value("", "top"), "1");
    EXPECT_EQ(kv.value("G", "k"), "v");
    // The line must go in above [G]; placed after the header it would belong to G when read back.
    kv.setValue("", "second", "2");
    // The carriage returns of the input are gone from the text as well as from the values.
    EXPECT_EQ(kv.text(), "top=1\nsecond=2\n[G]\nk=v\n");
}

TEST(KeyValueStore, RefusesWhatWouldNotReadBackAsWritten) {
    TempDir dir;
    KeyValueStore kv(dir / "store.conf");
    // Raw text is written without escaping, so each case would be read back as something else:
    // "a=b" is split at its first "=", a line break starts another entry or header, "#k" becomes a
    // comment, "[k" a header, and a leading blank is trimmed.
    const struct {
        const char *group, *key, *raw;
    } bad[] = {
        {"G", "a=b", "v"},    {"G", "k\nother=x", "v"}, {"G", "", "v"},   {"G", " k", "v"},
        {"G", "#k", "v"},     {"G", "[k", "v"},         {"G]", "k", "v"}, {"G\n", "k", "v"},
        {"G", "k", "v\n[X]"}, {"G", "k", " v"},
    };
    for (const auto &b : bad) {
        SCOPED_TRACE(std::string(b.group) + "/" + b.key + "/" + b.raw);
        EXPECT_THROW(kv.setRawValue(b.group, b.key, b.raw), platform::KeyValueStoreError);
    }
    EXPECT_EQ(kv.text(), "");
    // setValue turns each line break into \n, so "[X]" does not stand at the start of a line and
    // opens no group.
    kv.setValue("G", "k", "v\n[X]\nk2=evil"); // escaped, it stays one value
    kv.save();
    EXPECT_EQ(KeyValueStore(dir / "store.conf").value("G", "k"), "v\n[X]\nk2=evil");
    EXPECT_FALSE(KeyValueStore(dir / "store.conf").hasGroup("X"));
}
