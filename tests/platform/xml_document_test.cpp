/*
 * Checks an XML reader that makes the best of broken feeds, and a writer whose output must read
 * back unchanged. Parsing repairs the bytes, lets libxml2 recover and returns a document: ok()
 * means that there is a root to walk, wellFormed() that nothing was wrong, and errors() holds
 * repairs as well as faults. Nodes are then reached from the root, with element names matched
 * without case and attribute names exactly. The writer goes the other way, from chained element
 * handles to text or a file, and its tests parse the result again. External entities and DTDs stay
 * unread throughout.
 */
#include "platform/xml_document.h"

#include "support/test_support.h"

#include <libxml/parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace platform::xml;
using testsupport::dataFile;

namespace {

// Uses the default options, so tests that need a base URL or limits call Document directly.
Document parseData(const std::string &name) {
    return Document::parseFile(dataFile("xml_document/" + name));
}

// Messages come partly from libxml2 and partly from the reader's own repairs, so the tests look
// for a fragment and not for the full wording.
bool hasErrorContaining(const Document &doc, const std::string &text) {
    return std::any_of(doc.errors().begin(), doc.errors().end(),
                       [&](const ParseError &e) { return e.message.find(text) != std::string::npos; });
}

// U+00A0, the no-break space, in UTF-8.
const char *const kNbsp = "\xC2\xA0";

} // namespace

// --- reading a broken feed -----------------------------------------------------------------------

class MessyFeed : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests below can use
    // channel and item without checking them again.
    void SetUp() override {
        doc = parseData("rss_messy.xml");
        ASSERT_TRUE(doc.ok()) << doc.errorText();
        channel = doc.root().findChildElement("CHANNEL");
        ASSERT_TRUE(channel);
        item = channel.findChildElement("ITEM");
        ASSERT_TRUE(item);
    }
    // Kept as a member so that the document lives as long as the nodes taken from it.
    Document doc;
    Node channel, item;
};

TEST_F(MessyFeed, UndeclaredPrefixKeepsTheNameAsWritten) {
    Node date = item.findChildElement("DC:DATE");
    ASSERT_TRUE(date);
    // The lookup above ignores case, while name() gives the spelling of the source. libxml2
    // reports the prefix as undeclared, yet it must stay part of the name.
    EXPECT_EQ(date.name(), "dc:date");
    EXPECT_EQ(date.upperName(), "DC:DATE");
    EXPECT_EQ(date.text(), "2024-05-01T10:00:00Z");
    // A declared prefix reads the same way.
    Node encoded = item.findChildElement("CONTENT:ENCODED");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded.name(), "content:encoded");
    EXPECT_TRUE(encoded.hasUpperName("content:ENCODED"));
    // The prefix counts in a comparison: the local name alone does not match "content:encoded".
    EXPECT_FALSE(encoded.hasUpperName("ENCODED"));
    // The namespace error is reported with its line, not fatal.
    auto it = std::find_if(doc.errors().begin(), doc.errors().end(), [](const ParseError &e) {
        return e.message.find("prefix dc on date") != std::string::npos;
    });
    // Stops the test when nothing was found, since the lines below dereference the iterator.
    ASSERT_NE(it, doc.errors().end());
    EXPECT_EQ(it->line, 9);
    EXPECT_FALSE(it->fatal);
    // SetUp has already seen ok() return true for this document, so an error can leave it usable
    // and still not well-formed.
    EXPECT_FALSE(doc.wellFormed());
}

TEST_F(MessyFeed, EntitiesAndAmpersandsReadAsABrowserWould) {
    struct Case {
        const char *element;
        std::string text;
    } cases[] = {
        {"TITLE", "Caf\xC3\xA9 & Bar" + std::string(kNbsp) + "News"}, // HTML names resolved
        {"LINK", "http://example.com/?a=1&b=2"},                      // bare "&" kept as text
    };
    for (const auto &c : cases)
        EXPECT_EQ(channel.findChildElement(c.element).text(), c.text) << c.element;
    // libxml2 drops every later &amp; and &lt; once it met an error; these come after several.
    EXPECT_EQ(item.findChildElement("TITLE").text(), "Fish & Chips <cheap>");
    // HTML names are resolved, but &foo; is not one of them. It is kept as literal text, so a
    // reader sees what the feed contained and nothing vanishes.
    EXPECT_EQ(item.findChildElement("DC:CREATOR").text(),
              "Zo\xC3\xAB &foo; Smith"); // unknown name stays visible
    // Control byte and the reference to U+0000 are gone; the rest of the line is intact.
    EXPECT_EQ(item.findChildElement("DESCRIPTION").text(), "Tom & Jerry \xC2\xA9 2024 A");

    Node enclosure = item.findChildElement("ENCLOSURE");
    EXPECT_EQ(enclosure.attribute("url"), "http://example.com/a.mp3?x=1&y=2");
    // References in attribute values get the same treatment as those in text.
    EXPECT_EQ(enclosure.attribute("title"), "\"Loud\"" + std::string(kNbsp) + "one");
    // A repair is not silent: each kind leaves a message among the errors, although the text
    // already reads correctly.
    EXPECT_TRUE(hasErrorContaining(doc, "Undeclared entity 'nbsp' resolved"));
    EXPECT_TRUE(hasErrorContaining(doc, "Bare '&' escaped"));
}

TEST_F(MessyFeed, CDataIsTextAndCommentsAreGone) {
    Node encoded = item.findChildElement("CONTENT:ENCODED");
    // CDATA keeps a node kind of its own, so that innerXml can write the section back as it was.
    // For value() and text() it is plain text, and the tags inside it are characters, not
    // elements.
    Node cdata = encoded.firstChild();
    ASSERT_TRUE(cdata);
    EXPECT_EQ(cdata.kind(), NodeKind::CData);
    EXPECT_EQ(cdata.value(), "<p>Hello <b>world</b> & friends</p>");
    EXPECT_EQ(encoded.text(), "<p>Hello <b>world</b> & friends</p>");
    EXPECT_EQ(encoded.innerXml(), "<![CDATA[<p>Hello <b>world</b> & friends</p>]]>");

    // The commented-out item and the "<rss" inside the comment before the root are not nodes.
    int items = 0, comments = 0;
    // hasUpperName gives a bool, so each matching element adds 1.
    for (Node c = channel.firstChildElement(); c; c = c.nextSiblingElement())
        items += c.hasUpperName("ITEM");
    // Goes through all child nodes and not just elements, because a comment that was kept would
    // show up here with the kind Other.
    for (Node c = item.firstChild(); c; c = c.nextSibling())
        comments += c.kind() == NodeKind::Other;
    EXPECT_EQ(items, 1);
    EXPECT_EQ(comments, 0);
    EXPECT_EQ(doc.root().name(), "rss");
    // Text on both sides of the removed comment is one node again.
    Node afterDescription = item.findChildElement("DESCRIPTION").nextSibling();
    EXPECT_EQ(afterDescription.kind(), NodeKind::Text);
    // If the text were still split where the comment stood, the next sibling would be a second
    // text node and not the category element.
    EXPECT_EQ(afterDescription.nextSibling().name(), "category");
}

TEST(XmlDocument, NamespaceDeclarationsAreAttributes) {
    // libxml2 stores namespace declarations apart from attributes. Here they have to appear in the
    // same list, under the names they have in the source.
    auto doc = Document::parse(R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" )"
                               R"(xmlns="http://purl.org/rss/1.0/" xml:lang="fr" version="1.0"/>)");
    Node root = doc.root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root.name(), "rdf:RDF");
    EXPECT_EQ(root.attribute("xmlns:rdf"), "http://www.w3.org/1999/02/22-rdf-syntax-ns#");
    EXPECT_EQ(root.attribute("xmlns"), "http://purl.org/rss/1.0/");
    EXPECT_EQ(root.attribute("xml:lang"), "fr");
    EXPECT_TRUE(root.hasAttribute("version"));
    // Nothing declares this prefix, so it must not appear, even though other declarations do.
    EXPECT_FALSE(root.hasAttribute("xmlns:dc"));
    EXPECT_FALSE(root.hasAttribute("Version")); // exact case
    EXPECT_EQ(root.attribute("missing"), "");
    std::vector<std::string> names;
    for (const auto &a : root.attributes())
        names.push_back(a.name);
    // The list has the declarations first and then the attributes proper, each group in the order
    // of the source.
    EXPECT_EQ(names, (std::vector<std::string>{"xmlns:rdf", "xmlns", "xml:lang", "version"}));

    auto bare = Document::parse("<rss><channel/></rss>");
    EXPECT_FALSE(bare.root().hasAttributes());
    EXPECT_TRUE(bare.root().findChildElement("CHANNEL"));
    EXPECT_TRUE(bare.root().findChildElement("channel")); // compared without case
}

TEST(XmlDocument, TruncatedDocumentKeepsWhatWasRead) {
    auto doc = parseData("truncated_atom.xml");
    ASSERT_TRUE(doc.ok());
    // A cut document has a root, so ok() is true, but it is not well-formed. Callers have to
    // choose which of the two they need.
    EXPECT_FALSE(doc.wellFormed());
    std::vector<Node> entries;
    for (Node e = doc.root().firstChildElement(); e; e = e.nextSiblingElement())
        if (e.hasUpperName("ENTRY"))
            entries.push_back(e);
    // The second entry was still open when the data ended and counts all the same.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].findChildElement("ID").text(), "urn:1");
    // Text is kept up to the last byte read, even in the middle of a word.
    EXPECT_EQ(entries[1].findChildElement("SUMMARY").text(), "Half of a sente");
    ASSERT_FALSE(doc.errors().empty());
    // The end of the data is the last thing the parser meets, so its error is the last one in the
    // list. It is fatal, unlike the undeclared prefix above, and the part read before it is still
    // there.
    EXPECT_TRUE(doc.errors().back().fatal);
    EXPECT_EQ(doc.errors().back().line, 10);
    // errorText puts "line N: " in front of the message of the error.
    EXPECT_NE(doc.errorText().find("line 10: Premature end of data"), std::string::npos);
}

TEST(XmlDocument, RecoveryAfterMismatchedTagsKeepsLaterEntities) {
    // The tag </a> arrives while <b> is open, which is the first error. All five references come
    // after it and must survive: "x" and "y", then " & <z> ", then "1 & 2".
    auto doc = Document::parse("<rss><a>x<b>y</a> &amp; &lt;z&gt; <c>1 &amp; 2</c></rss>");
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(hasErrorContaining(doc, "mismatch"));
    // Before: libxml2 gave "1  2" here, having dropped the reference after the first error.
    EXPECT_EQ(doc.root().text(), "xy & <z> 1 & 2");
}

TEST(XmlDocument, UnreadableInputHasNoRootAndSaysWhy) {
    struct Case {
        std::string bytes;
        const char *reason;
    } cases[] = {{"", "empty"}, {"not xml at all", "Start tag expected"}, {"\x89PNG\r\n\x1a\n", ""}};
    // Whatever the reason, a failed parse must leave at least one error, so that a caller without
    // a root has something to show.
    for (const auto &c : cases) {
        auto doc = Document::parse(c.bytes);
        EXPECT_FALSE(doc.ok()) << c.bytes;
        ASSERT_FALSE(doc.errors().empty()) << c.bytes;
        EXPECT_TRUE(hasErrorContaining(doc, c.reason)) << doc.errorText();
    }
    // A file that cannot be read is reported like bad content, as a document without a root, and
    // not by an exception.
    auto missing = Document::parseFile(dataFile("xml_document/no_such_file.xml"));
    EXPECT_FALSE(missing.ok());
    EXPECT_TRUE(hasErrorContaining(missing, "Cannot read file"));
}

TEST(XmlDocument, EncodingsAreDecodedToUtf8) {
    // The encoding is the name given in the declaration, even when the bytes turn out to be
    // Windows-1252. In that case a lone E9 becomes é, while C3 A9 in the same text is kept as the
    // é it already is. The UTF-16 bytes need an explicit length because they contain zeros: 2 for
    // the mark, 6 for <r>, 10 for &amp; and 8 for </r> make 26.
    struct Case {
        std::string bytes;
        std::string text;
        std::string encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>caf\xE9</r>", "caf\xC3\xA9", "ISO-8859-1"},
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>\x80 \x93q\x94</r>",
         "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D", "windows-1252"},
        {"<r>plain</r>", "plain", ""},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><r>\xC3\xA9</r>", "\xC3\xA9", "utf-8"},
        // Declared UTF-8 but written in Windows-1252: read as such, the &amp; after it kept.
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><r>caf\xE9 &amp; \x93q\x94 \xC3\xA9</r>",
         "caf\xC3\xA9 & \xE2\x80\x9Cq\xE2\x80\x9D \xC3\xA9", "utf-8"},
        // UTF-16 with byte order mark: the byte repairs stay out of it.
        {std::string("\xFF\xFE<\0r\0>\0&\0a\0m\0p\0;\0<\0/\0r\0>\0", 26), "&", ""},
    };
    for (const auto &c : cases) {
        auto doc = Document::parse(c.bytes);
        ASSERT_TRUE(doc.ok()) << doc.errorText();
        EXPECT_EQ(doc.root().text(), c.text) << c.bytes;
        EXPECT_EQ(doc.encoding(), c.encoding) << c.bytes;
    }
    auto opml = parseData("opml_nested.xml");
    Node body = opml.root().findChildElement("BODY");
    Node last;
    // Runs to the end so that last holds the final top-level outline, the one with the accented
    // name.
    for (Node o = body.firstChildElement(); o; o = o.nextSiblingElement())
        last = o;
    EXPECT_EQ(last.attribute("text"), "Caf\xC3\xA9");

    // The input has no declaration, so the option is what tells the parser to read E9 as U+00E9,
    // which is C3 A9 in UTF-8.
    ParseOptions forced;
    forced.encoding = "ISO-8859-1";
    EXPECT_EQ(Document::parse("<r>\xE9</r>", forced).root().text(), "\xC3\xA9");
}

TEST(XmlDocument, EveryCutOfTheFixturesParsesWithoutHarm) {
    // Downloads stop anywhere: in a reference, a CDATA section, a DOCTYPE, a UTF-8 sequence.
    for (const char *name : {"rss_messy.xml", "declared_entities.xml", "atom_xhtml.xml", "opml_nested.xml",
                             "billion_laughs.xml"}) {
        const std::string bytes = testsupport::readFile(dataFile(std::string("xml_document/") + name));
        // The bound is inclusive: the first round parses nothing and the last one the whole file.
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            auto doc = Document::parse(std::string_view(bytes).substr(0, cut));
            // A cut may end either way, but not in between: there is a tree that can be written
            // out in full, or there is an error. Writing it visits every node, so a damaged tree
            // would show here.
            if (doc.ok())
                (void)doc.root().outerXml();
            else
                EXPECT_FALSE(doc.errors().empty()) << name << " cut at " << cut;
        }
    }
}

// --- entities and safety -------------------------------------------------------------------------

TEST(XmlDocument, BillionLaughsFailsCleanly) {
    auto doc = parseData("billion_laughs.xml");
    EXPECT_FALSE(doc.ok());
    // The nested entities are given up as a whole. No partial tree is returned, unlike for a
    // truncated file.
    EXPECT_TRUE(hasErrorContaining(doc, "entity reference loop")) << doc.errorText();
}

TEST(XmlDocument, DeclaredEntitiesExpandIntoTheTree) {
    auto doc = parseData("declared_entities.xml");
    ASSERT_TRUE(doc.ok()) << doc.errorText();
    Node channel = doc.root().findChildElement("CHANNEL");
    EXPECT_EQ(channel.findChildElement("TITLE").text(), "Acme & Sons \xE2\x80\x94 since 1901");
    Node description = channel.findChildElement("DESCRIPTION");
    // The entity used here contains markup. Its element becomes a real node, so text() reads
    // through it, while innerXml below shows the <b> tags.
    EXPECT_EQ(description.text(), "A bold move" + std::string(kNbsp) + "here");
    EXPECT_EQ(description.innerXml(), "A <b>bold</b> move" + std::string(kNbsp) + "here");
    Node copyright = channel.findChildElement("COPYRIGHT");
    // Entities declared in the document are expanded in attribute values too.
    EXPECT_EQ(copyright.attribute("owner"), "Acme & Sons");
    // The external entity beside it is never read.
    EXPECT_EQ(copyright.text(), "(c)");
    // Looks at the whole tree, so the content of the external file would be found in any element
    // or attribute.
    EXPECT_EQ(doc.root().outerXml().find("TOP-SECRET"), std::string::npos);
}

TEST(XmlDocument, EntityExpansionIsBounded) {
    // One entity of 1000 characters is used 50 times in the text and twice in an attribute, which
    // makes 52000 characters of expansion from a short document.
    std::string big(1000, 'x');
    std::string text = "<!DOCTYPE r [<!ENTITY big \"" + big + "\">]><r>";
    for (int i = 0; i < 50; ++i)
        text += "&big;";
    text += "<a v=\"&big;&big;\"/></r>";
    auto whole = Document::parse(text);
    ASSERT_TRUE(whole.ok()) << whole.errorText();
    // 50 times 1000; the two references in the attribute are not part of the text.
    EXPECT_EQ(whole.root().text().size(), 50000u);

    ParseOptions tight;
    // Enough for 20 references, while the document has 52.
    tight.maxEntityExpansion = 20000;
    auto cut = Document::parse(text, tight);
    // Going over the limit rejects the document, so nobody works with text that was silently cut.
    EXPECT_FALSE(cut.ok());
    EXPECT_TRUE(hasErrorContaining(cut, "Entity expansion exceeds the limit"));
}

TEST(XmlDocument, NothingIsLoadedFromOutside) {
    // An external DTD on a local port that nobody serves, and an external entity on a local file.
    auto old = parseData("external_dtd.xml");
    // The names used in the title still resolve, from the reader's own table, although the DTD was
    // not fetched.
    ASSERT_TRUE(old.ok()) << old.errorText();
    EXPECT_EQ(old.root().findChildElement("CHANNEL").findChildElement("TITLE").text(),
              "Old" + std::string(kNbsp) + "style \xC2\xA9 1999");

    testsupport::TempDir dir;
    dir.write("secret.txt", "TOP-SECRET-CONTENT");
    auto path =
        dir.write("feed.xml", "<?xml version=\"1.0\"?>\n"
                              "<!DOCTYPE r SYSTEM \"local.dtd\" [<!ENTITY s SYSTEM \"secret.txt\">]>\n"
                              "<r a=\"1\">&s;<t>&s;</t></r>");
    // If this DTD were loaded, ATTLIST would give the root element a default attribute b, which
    // makes the check on b below a sign of whether it was read.
    dir.write("local.dtd", "<!ENTITY s \"FROM-DTD\"><!ATTLIST r b CDATA \"FROM-DTD\">");
    // Parsing from a path and not from a string gives the relative names a folder to refer to, so
    // both files could be found if the loader looked.
    auto doc = Document::parseFile(path);
    ASSERT_TRUE(doc.ok()) << doc.errorText();
    EXPECT_EQ(doc.root().text(), "");
    EXPECT_FALSE(doc.root().hasAttribute("b"));
    EXPECT_EQ(doc.root().outerXml().find("SECRET"), std::string::npos);
}

TEST(XmlDocument, OtherLibxml2UsersKeepTheDefaultLoader) {
    // Style sheets are read by libxslt through libxml2's own file loader.
    (void)Document::parse("<r/>");
    testsupport::TempDir dir;
    auto path = dir.write("sheet.xml", "<sheet>ok</sheet>");
    // A parse has already run at this point. If it had left its own blocking loader installed for
    // the whole process, this plain libxml2 call would return null.
    xmlDocPtr raw = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
    ASSERT_NE(raw, nullptr);
    // The raw document belongs to the test, as no Document wraps it.
    xmlFreeDoc(raw);
}

TEST(XmlDocument, CallerResolverReplacesTheHtmlNames) {
    ParseOptions options;
    // Returning true puts out in place of the reference, and returning false leaves the reference
    // visible as text.
    options.resolveEntity = [](std::string_view name, std::string &out) {
        // A cleared result with true makes the reference disappear: "soft&shy;ware" becomes
        // "software".
        if (name == "shy")
            out.clear();
        else if (name == "nbsp")
            out = " ";
        else if (name == "lt2")
            out = "<";
        else
            return false;
        return true;
    };
    auto doc = Document::parse("<r a=\"x&nbsp;y\">soft&shy;ware&nbsp;&lt2;&eacute;</r>", options);
    ASSERT_TRUE(doc.ok());
    // The "<" that came from lt2 is text and opens no tag. &eacute; stays unresolved although the
    // built-in table is for such names, because a caller's resolver takes the place of that table
    // and does not add to it.
    EXPECT_EQ(doc.root().text(), "software <&eacute;");
    EXPECT_EQ(doc.root().attribute("a"), "x y");

    std::string out;
    EXPECT_TRUE(ResolveHtmlEntity("hellip", out));
    EXPECT_EQ(out, "\xE2\x80\xA6");
    // The predefined XML name apos is covered by the table as well.
    EXPECT_TRUE(ResolveHtmlEntity("apos", out));
    EXPECT_EQ(out, "'");
    // Entity names are case-sensitive, so "Hellip" is not "hellip".
    EXPECT_FALSE(ResolveHtmlEntity("Hellip", out));
    EXPECT_FALSE(ResolveHtmlEntity("", out));
}

TEST(XmlDocument, ParsesOnManyThreadsWithTheirOwnErrors) {
    constexpr int kThreads = 8;
    // Sized before the threads start. Each thread writes to its own element and the vector does
    // not grow, so no lock is needed.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([t, &results] {
            // Each document's only error sits on a line of its own number.
            std::string text = "<r>" + std::string(static_cast<std::size_t>(t + 1), '\n') + "<a></b></r>";
            // Many rounds make it likely that parses overlap, so an error handler shared between
            // threads would mix up their line numbers.
            for (int round = 0; round < 200; ++round) {
                auto doc = Document::parse(text);
                std::string lines;
                for (const auto &e : doc.errors())
                    lines += std::to_string(e.line) + ",";
                // The first round sets the reference. A later difference is stored with the word
                // "changed", which the checks after the join look for.
                if (round == 0)
                    results[t] = lines;
                else if (lines != results[t])
                    results[t] = "changed: " + lines;
            }
        });
    }
    // The results may be read only after every thread has ended.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        std::string own = std::to_string(t + 2) + ",";
        // Compares the beginning of the string, since recovery may add further errors after the
        // first.
        EXPECT_EQ(results[t].rfind(own, 0), 0u) << "thread " << t << ": " << results[t];
        EXPECT_EQ(results[t].find("changed"), std::string::npos) << results[t];
    }
}

// --- node model ----------------------------------------------------------------------------------

TEST(XmlDocument, InnerAndOuterMarkupAsWritten) {
    auto doc = parseData("atom_xhtml.xml");
    ASSERT_TRUE(doc.ok());
    std::vector<Node> entries;
    for (Node e = doc.root().firstChildElement(); e; e = e.nextSiblingElement())
        if (e.hasUpperName("ENTRY"))
            entries.push_back(e);
    ASSERT_EQ(entries.size(), 2u);
    Node xhtml = entries[0].findChildElement("CONTENT");
    // Markup is written out with its references escaped again and its namespace declaration kept.
    // The prefixed br stays an empty element under the name it has in the source.
    EXPECT_EQ(xhtml.innerXml(), "<div xmlns=\"http://www.w3.org/1999/xhtml\"><p class=\"x\">a &amp; b "
                                "<em>c</em></p><xhtml:br/></div>");
    EXPECT_EQ(xhtml.text(), "a & b c");
    EXPECT_EQ(entries[0].findChildElement("TITLE").outerXml(), "<title>One</title>");
    Node html = entries[1].findChildElement("CONTENT");
    // Here the HTML was escaped in the feed, so it is one text node. text() undoes the escaping
    // once and gives markup as a string, not as elements.
    EXPECT_EQ(html.text(), "<p>escaped</p>");
    EXPECT_EQ(html.innerXml(), "&lt;p&gt;escaped&lt;/p&gt;"); // escaped once, as written
    // Two node handles are equal when they stand for the same node, even if they were reached by
    // different paths.
    EXPECT_EQ(xhtml.parent(), entries[0]);
    // In libxml2 the parent of the root element is the document itself. The node model hides that,
    // so a walk upwards ends at the root.
    EXPECT_FALSE(doc.root().parent());
}

TEST(XmlDocument, XmlBaseAlongTheAncestors) {
    ParseOptions options;
    // The address of the document is the base of last resort, used when no xml:base applies.
    options.url = "http://feeds.example.net/atom.xml";
    auto doc = Document::parseFile(dataFile("xml_document/atom_xhtml.xml"), options);
    Node root = doc.root();
    Node first = root.findChildElement("ENTRY");
    Node second = first.nextSiblingElement();
    Node link = first.findChildElement("LINK");
    EXPECT_EQ(link.xmlBase(), "2024/");
    EXPECT_EQ(link.resolvedBase(), "http://example.org/blog/2024/");
    EXPECT_EQ(ResolveUri(link.attribute("href"), link.resolvedBase()),
              "http://example.org/blog/2024/one.html");
    // This entry has no base of its own and takes that of the feed.
    EXPECT_EQ(second.xmlBase(), "http://example.org/blog/");
    EXPECT_EQ(second.resolvedBase(), "http://example.org/blog/");

    auto plain = Document::parse("<feed><entry/></feed>", options);
    EXPECT_EQ(plain.root().findChildElement("ENTRY").xmlBase(), "");
    // No element sets a base, so the address from the options is used.
    EXPECT_EQ(plain.root().findChildElement("ENTRY").resolvedBase(), "http://feeds.example.net/atom.xml");

    // The last segment of the base is dropped before joining. "../x.html" against /b/c/d starts
    // from /b/c/, goes up to /b/ and gives /b/x.html. A reference that is just a query keeps the
    // whole path.
    struct Case {
        const char *ref;
        const char *base;
        const char *out;
    } cases[] = {{"../x.html", "http://a/b/c/d", "http://a/b/x.html"},
                 {"http://z/y", "http://a/b/", "http://z/y"},
                 {".", "http://a/b/c", "http://a/b/"},
                 {"/root.xml", "http://a/b/c", "http://a/root.xml"},
                 {"?q=1", "http://a/b/c", "http://a/b/c?q=1"}};
    for (const auto &c : cases)
        EXPECT_EQ(ResolveUri(c.ref, c.base), c.out) << c.ref;
}

TEST(XmlDocument, WhitespaceChildrenAreKept) {
    // An outline written with a closing tag and white space inside has child nodes; an empty one has none.
    auto doc = parseData("opml_nested.xml");
    ASSERT_TRUE(doc.ok());
    Node tech = doc.root().findChildElement("BODY").findChildElement("OUTLINE");
    ASSERT_TRUE(tech);
    // childElements leaves out the white space between the outlines, so the size is the number of
    // feeds.
    std::vector<Node> feeds = tech.childElements();
    ASSERT_EQ(feeds.size(), 2u);
    // The two feeds differ in how they are closed. Code that takes hasChildNodes as the sign of a
    // folder would treat the second one as a folder, although it holds nothing but white space.
    EXPECT_FALSE(feeds[0].hasChildNodes());
    EXPECT_TRUE(feeds[1].hasChildNodes());
    EXPECT_EQ(feeds[1].firstChild().kind(), NodeKind::Text);
    EXPECT_EQ(feeds[0].attribute("xmlUrl"), "http://a.example/feed?x=1&y=2");
    EXPECT_EQ(feeds[1].attribute("xmlUrl"), "http://b.example/rss?id=7&lang=en");
    std::vector<std::string> names;
    for (const auto &a : tech.attributes())
        names.push_back(a.name + "=" + a.value);
    EXPECT_EQ(names, (std::vector<std::string>{"text=Tech", "title=Technology"}));
}

// --- writer --------------------------------------------------------------------------------------

TEST(XmlWriter, BuildsANamespacedDocumentThatReadsBack) {
    DocumentWriter writer("feed");
    WriterElement feed = writer.root();
    // setAttribute returns the same element, so calls can be chained. The declarations come before
    // any child that uses their prefixes.
    feed.setAttribute("xmlns", "http://www.w3.org/2005/Atom")
        .setAttribute("xmlns:ny", "http://nyrvo.example/ns/3.0")
        .setAttribute("xmlns:nyc", "http://nyrvo.example/ns/3.0/nyc");
    // appendElement returns the new child, so what follows in the chain applies to the child and
    // not to feed.
    feed.appendElement("title").appendCData("Tom & Jerry");
    WriterElement entry = feed.appendElement("entry");
    entry.appendTextElement("ny:status", "1");
    entry.appendElement("nyc:media_rating").setAttribute("scheme", "urn:a&b").appendCData("adult");
    // The writer takes every value as plain text. The "&amp;" given here is not seen as a
    // reference, and its "&" is escaped like any other.
    entry.appendElement("link").setAttribute("href", "http://x/?a=1&amp;b=2").setAttribute("xml:lang", "en");
    entry.appendTextElement("id", "a < b & \"c\"");

    const std::string xml = writer.toString();
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << xml;
    EXPECT_NE(xml.find("<ny:status>1</ny:status>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("href=\"http://x/?a=1&amp;amp;b=2\""), std::string::npos) << xml; // escaped once more
    // Quotes need no escaping in element text, so they are written as they are.
    EXPECT_NE(xml.find("<id>a &lt; b &amp; \"c\"</id>"), std::string::npos) << xml;

    auto doc = Document::parse(xml);
    // wellFormed is stricter than ok here: the reader would also repair faulty output, and that
    // would hide a mistake of the writer.
    ASSERT_TRUE(doc.wellFormed()) << doc.errorText();
    Node root = doc.root();
    EXPECT_EQ(root.attribute("xmlns:ny"), "http://nyrvo.example/ns/3.0");
    Node e = root.findChildElement("ENTRY");
    EXPECT_EQ(e.findChildElement("NY:STATUS").text(), "1");
    EXPECT_EQ(e.findChildElement("NYC:MEDIA_RATING").attribute("scheme"), "urn:a&b");
    // Reading undoes exactly one level of escaping, which gives back the string passed to
    // setAttribute.
    EXPECT_EQ(e.findChildElement("LINK").attribute("href"), "http://x/?a=1&amp;b=2");
    EXPECT_EQ(e.findChildElement("LINK").attribute("xml:lang"), "en");
    EXPECT_EQ(e.findChildElement("ID").text(), "a < b & \"c\"");
    EXPECT_EQ(root.findChildElement("TITLE").text(), "Tom & Jerry");
    // The in-memory tree has real namespaces (an XSLT run over it sees them).
    EXPECT_NE(xml.find("<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:ny="), std::string::npos) << xml;
}

TEST(XmlWriter, TextSurvivesCDataEndsForbiddenCharactersAndBadBytes) {
    // back is what a reader must get. Characters that XML forbids are dropped, while bytes that
    // are not UTF-8 become U+FFFD, one for each byte: ED A0 80 gives three. The NUL is added as a
    // separate string because it would end the literal.
    struct Case {
        std::string in;
        std::string back;
    } cases[] = {
        {"body ]]> more ]]]]> end", "body ]]> more ]]]]> end"},
        {"bell\x07 nul" + std::string(1, '\0') + " tab\t lf\n", "bell nul tab\t lf\n"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF ok \xF0\x9F\x98\x80", " ok \xF0\x9F\x98\x80"}, // U+FFFE, U+FFFF gone
        {"caf\xE9!", "caf\xEF\xBF\xBD!"},                                         // not UTF-8
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a UTF-8 surrogate
    };
    for (const auto &c : cases) {
        DocumentWriter writer("r");
        // A CDATA section ends at the first "]]>", so text containing it has to be spread over
        // several sections. The parser joins them again, and the text comes back whole.
        writer.root().appendElement("c").appendCData(c.in);
        writer.root().appendElement("t").appendText(c.in);
        // The same input as an attribute has to leave the document well-formed.
        writer.root().appendElement("a").setAttribute("v", c.in);
        auto doc = Document::parse(writer.toString());
        ASSERT_TRUE(doc.wellFormed()) << doc.errorText() << "\n" << writer.toString();
        Node r = doc.root();
        EXPECT_EQ(r.findChildElement("C").text(), c.back);
        EXPECT_EQ(r.findChildElement("T").text(), c.back);
        // The public function gives the same result as the round trip, so a caller can know
        // beforehand what will be stored.
        EXPECT_EQ(SanitizeXmlText(c.in), c.back);
    }
    EXPECT_EQ(SanitizeXmlText("plain ascii"), "plain ascii");
}

TEST(XmlWriter, PrependPutsOutlinesFirstAndFilesAreReplaced) {
    DocumentWriter writer("opml");
    WriterElement opml = writer.root();
    opml.setAttribute("version", "1.1");
    WriterElement body = opml.appendElement("body");
    body.appendElement("outline").setAttribute("text", "Folder");
    // Each call puts its outline in front of all the children, so the later one ends up first:
    // Loose 2, Loose 1, Folder.
    body.prependElement("outline").setAttribute("text", "Loose 1");
    body.prependElement("outline").setAttribute("text", "Loose 2");

    testsupport::TempDir dir;
    auto path = dir / "export.opml";
    // The target already exists, so the save has to replace it.
    dir.write("export.opml", "old content");
    writer.saveFile(path);
    auto doc = Document::parseFile(path);
    ASSERT_TRUE(doc.wellFormed()) << doc.errorText();
    std::vector<std::string> order;
    for (Node o : doc.root().findChildElement("BODY").childElements())
        order.push_back(o.attribute("text"));
    EXPECT_EQ(order, (std::vector<std::string>{"Loose 2", "Loose 1", "Folder"}));
    // Counts the entries of the folder; the empty braces stand for the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1); // no temporary left

    // Folders are not created here, unlike in the save of the key store, so a caller has to make
    // them first.
    EXPECT_THROW(writer.saveFile(dir / "missing-folder" / "x.opml"), std::runtime_error);
}

TEST(XmlWriter, RejectsNamesThatAreNotXml) {
    // The root name is checked in the constructor, before there is a writer to use.
    EXPECT_THROW(DocumentWriter(""), std::invalid_argument);
    DocumentWriter writer("r");
    // Names cannot be escaped as values can, so a bad one has to be refused. A digit or a colon
    // may not come first, and a blank or "<" would end the name early.
    for (const char *bad : {"", "1abc", "a b", "a<b", ":x"})
        EXPECT_THROW(writer.root().appendElement(bad), std::invalid_argument) << bad;
    EXPECT_THROW(writer.root().setAttribute("a b", "v"), std::invalid_argument);
    // A prefix that no element declares is accepted, and the name is written with it.
    EXPECT_NO_THROW(writer.root().appendElement("nyc:dc_subject"));
    EXPECT_NE(writer.toString(false).find("<nyc:dc_subject/>"), std::string::npos);
}
