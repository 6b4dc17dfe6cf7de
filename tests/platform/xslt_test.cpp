// The XSLT layer: compiled sheets applied to parsed documents, parser errors with line and reason,
// EXSLT and msxsl:node-set, and a sheet that may read only under its own folder and write nothing.
#include "platform/xslt.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace platform::xslt;
using testsupport::TempDir;

namespace {

// Opens the stylesheet element but does not close it; sheetText adds the end tag. Listing exsl as
// an extension prefix makes exsl:document an instruction instead of an element copied to the
// result, which the write case below needs. The text output method lets tests compare results as
// plain strings.
const char *kHeader = R"~(<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
  xmlns:a="http://www.w3.org/2005/Atom" xmlns:exsl="http://exslt.org/common"
  xmlns:str="http://exslt.org/strings" xmlns:msxsl="urn:schemas-microsoft-com:xslt"
  extension-element-prefixes="exsl">
<xsl:output method="text" encoding="UTF-8"/>
)~";

std::string sheetText(const std::string &body) {
    return std::string(kHeader) + body + "\n</xsl:stylesheet>\n";
}

// The sheet folder is a subfolder of the temporary one, so a test can put files beside it that
// still belong to the same cleanup but lie outside what the sheet may read. dir must stay declared
// before folder, because folder is initialised from it.
struct Fixture {
    TempDir dir;
    std::filesystem::path folder = dir / "stylesheet";
    Fixture() { std::filesystem::create_directories(folder); }

    // custom.xsl is never written to disk. Its path only tells the compiler where the sheet
    // stands, so a relative name such as part.xsl is looked up in the folder. A null result means
    // failure, with the cause in error.
    std::unique_ptr<Stylesheet> compile(const std::string &body, Error &error) {
        const std::string text = sheetText(body);
        return Stylesheet::Compile(text, (folder / "custom.xsl").string(), folder.string(), error);
    }
    // The sheet's result, or "FAILED: " + reason.
    std::string run(const std::string &body,
                    const std::string &xml = "<a:feed xmlns:a=\"http://www.w3.org/2005/Atom\"/>") {
        // Folds the outcome into one string so that a test needs a single comparison. A sheet that
        // does not compile gives the prefix "COMPILE: " instead of "FAILED: ", so a test that
        // accepts a refusal at either stage has to check for both.
        Error error;
        auto sheet = compile(body, error);
        if (!sheet)
            return "COMPILE: " + error.reason;
        std::string out, reason;
        if (!sheet->Transform(InputDocument::Parse(xml), out, reason))
            return "FAILED: " + reason;
        return out;
    }
};

} // namespace

TEST(Xslt, TransformKeepsUtf8AndCompiledSheetServesManyDocuments) {
    Fixture f;
    Error error;
    // The sheet ends its output with a bar, so text lost or added after the title would show in
    // the comparison. It matches by namespace, not prefix: the sheet says a:feed while the
    // documents use a default namespace.
    auto sheet = f.compile(
        R"~(<xsl:template match="/"><xsl:value-of select="/a:feed/a:title"/>|</xsl:template>)~", error);
    ASSERT_TRUE(sheet) << error.reason;
    // One compiled sheet handles three documents in turn, so state left behind by one transform
    // would spoil the next result.
    for (const std::string title : {"Grüße ✓ 日本", "שלום", "😀 emoji"}) {
        std::string out, reason;
        ASSERT_TRUE(sheet->Transform(
            InputDocument::Parse("<feed xmlns=\"http://www.w3.org/2005/Atom\"><title><![CDATA[" + title +
                                 "]]></title></feed>"),
            out, reason))
            << reason;
        EXPECT_EQ(out, title + "|");
    }
}

TEST(Xslt, SheetThatDoesNotParseGivesLineAndReason) {
    Fixture f;
    Error error;
    const std::string broken =
        "<?xml version=\"1.0\"?>\n<xsl:stylesheet version=\"1.0\"\n"
        " xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n<xsl:template match=\"/\">\n"
        "</xsl:stylesheet>\n";
    EXPECT_FALSE(Stylesheet::Compile(broken, (f.folder / "x.xsl").string(), f.folder.string(), error));
    EXPECT_TRUE(error);
    EXPECT_EQ(error.line, 5);
    EXPECT_NE(error.reason.find("mismatch"), std::string::npos) << error.reason;

    // Well-formed XML that is no valid sheet fails at compile time, with a reason.
    EXPECT_FALSE(f.compile(R"~(<xsl:template match="/"><xsl:value-of/></xsl:template>)~", error));
    EXPECT_FALSE(error.reason.empty());
    EXPECT_FALSE(Stylesheet::Compile("", (f.folder / "x.xsl").string(), f.folder.string(), error));
    EXPECT_TRUE(error);
}

TEST(Xslt, DocumentThatDoesNotParseKeepsFirstErrorAndRecoveredTree) {
    const auto doc = InputDocument::Parse("<feed>\n<title>x</title>\n<entry><b></entry>\n</feed>");
    ASSERT_TRUE(doc.ok());
    ASSERT_TRUE(doc.parseError());
    EXPECT_EQ(doc.parseError().line, 3);
    EXPECT_NE(doc.parseError().reason.find("mismatch"), std::string::npos) << doc.parseError().reason;

    EXPECT_FALSE(InputDocument::Parse("<feed>\n<title>x</title>\n</feed>").parseError());
    // Empty input leaves nothing to recover, so it has an error and no usable document.
    const auto empty = InputDocument::Parse("");
    EXPECT_TRUE(empty.parseError());
    EXPECT_FALSE(empty.ok());
}

TEST(Xslt, ExsltAndMsxslNodeSetRun) {
    Fixture f;
    // In XSLT 1.0 a variable built from elements is a tree fragment that a path cannot step into,
    // so both node-set functions must convert it first. Each count gives 3, and the tokens a and b
    // follow without a separator: "3-3-ab". Whitespace-only text between instructions is dropped
    // from the sheet.
    EXPECT_EQ(f.run(R"~(<xsl:template match="/">
        <xsl:variable name="t"><i>1</i><i>2</i><i>3</i></xsl:variable>
        <xsl:value-of select="count(msxsl:node-set($t)/i)"/>-<xsl:value-of select="count(exsl:node-set($t)/i)"/>-<xsl:for-each select="str:tokenize('a,b', ',')"><xsl:value-of select="."/></xsl:for-each>
      </xsl:template>)~"),
              "3-3-ab");
}

TEST(Xslt, SheetReadsOnlyUnderItsFolderAndWritesNothing) {
    Fixture f;
    f.dir.write("outside.xml", "<secret>SECRET-TEXT</secret>");
    f.dir.write("stylesheet/inside.xml", "<ok>inside</ok>");
    f.dir.write("stylesheet/part.xsl", sheetText(R"~(<xsl:template name="part">part</xsl:template>)~"));
    // Defines the same template name as part.xsl, so an include that got through would succeed and
    // print the marker text instead of failing over a missing template.
    f.dir.write("outside.xsl", sheetText(R"~(<xsl:template name="part">SECRET-TEXT</xsl:template>)~"));
    // The link's own path lies inside the folder and only its target lies outside, so comparing
    // the unresolved path would not be enough to refuse it.
    std::filesystem::create_symlink(f.dir / "outside.xml", f.folder / "link.xml");
    const std::string outside = (f.dir / "outside.xml").string();
    const std::string written = (f.dir / "written.txt").string();

    struct Case {
        const char *what;
        std::string body;
        bool allowed;
        std::string expected; // the result when allowed
    };
    const Case cases[] = {
        {"document() under the folder",
         R"~(<xsl:template match="/"><xsl:value-of select="document('inside.xml')"/></xsl:template>)~", true,
         "inside"},
        {"include under the folder",
         R"~(<xsl:include href="part.xsl"/><xsl:template match="/"><xsl:call-template name="part"/></xsl:template>)~",
         true, "part"},
        {"document() of /etc/passwd",
         R"~(<xsl:template match="/"><xsl:value-of select="document('/etc/passwd')"/></xsl:template>)~",
         false, ""},
        {"document() by file URL outside",
         "<xsl:template match=\"/\"><xsl:value-of select=\"document('file://" + outside +
             "')\"/></xsl:template>",
         false, ""},
        {"document() through ..",
         R"~(<xsl:template match="/"><xsl:value-of select="document('../outside.xml')"/></xsl:template>)~",
         false, ""},
        {"document() through a link that leads out",
         R"~(<xsl:template match="/"><xsl:value-of select="document('link.xml')"/></xsl:template>)~", false,
         ""},
        {"document() from the network",
         R"~(<xsl:template match="/"><xsl:value-of select="document('http://127.0.0.1:9/x.xml')"/></xsl:template>)~",
         false, ""},
        {"include outside the folder",
         R"~(<xsl:include href="../outside.xsl"/><xsl:template match="/"><xsl:call-template name="part"/></xsl:template>)~",
         false, ""},
        {"exsl:document writes a file",
         "<xsl:template match=\"/\"><exsl:document href=\"" + written +
             "\" method=\"text\">x</exsl:document>done</xsl:template>",
         false, ""},
    };
    for (const Case &c : cases) {
        const std::string out = f.run(c.body);
        if (c.allowed) {
            EXPECT_EQ(out, c.expected) << c.what;
        } else {
            // A forbidden include is refused while compiling and a forbidden document() may be
            // refused only while running, so either prefix counts.
            EXPECT_TRUE(out.rfind("FAILED: ", 0) == 0 || out.rfind("COMPILE: ", 0) == 0)
                << c.what << ": " << out;
            // The failure text itself is searched too, because an error message could quote the
            // content that was read.
            EXPECT_EQ(out.find("SECRET-TEXT"), std::string::npos) << c.what << " leaked: " << out;
            EXPECT_EQ(out.find("root:"), std::string::npos) << c.what;
        }
    }
    // Checked apart from the result, since a transform could report failure after it had already
    // created the file.
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST(Xslt, ExternalEntityInSheetReadsNothingOutsideItsFolder) {
    Fixture f;
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
        "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
        "<xsl:output method=\"text\"/><xsl:template match=\"/\">[&e;]</xsl:template></xsl:stylesheet>";
    Error error;
    auto sheet = Stylesheet::Compile(text, (f.folder / "custom.xsl").string(), f.folder.string(), error);
    // Either outcome is accepted: the sheet is refused with an error, or it compiles and its
    // output holds nothing from the entity's target. The result of Transform is ignored because
    // only the output matters here.
    if (sheet) {
        std::string out, reason;
        sheet->Transform(InputDocument::Parse("<x/>"), out, reason);
        EXPECT_EQ(out.find("root:"), std::string::npos) << out;
    } else {
        EXPECT_TRUE(error);
    }
}

TEST(Xslt, EndlessRecursionStopsWithReason) {
    Fixture f;
    // The template calls itself with no end condition, so the run finishes only if the processor
    // cuts it off. The sheet is valid, hence the expected "FAILED: " and not "COMPILE: ".
    const std::string out = f.run(R"~(<xsl:template match="/"><xsl:call-template name="loop"/></xsl:template>
      <xsl:template name="loop"><xsl:call-template name="loop"/></xsl:template>)~");
    EXPECT_EQ(out.rfind("FAILED: ", 0), 0u) << out;
    EXPECT_NE(out.find("recursion"), std::string::npos) << out;

    // A message with terminate="yes" must also come back as a failed transform, not as a short but
    // successful result.
    const std::string terminated =
        f.run(R"~(<xsl:template match="/"><xsl:message terminate="yes">bye</xsl:message></xsl:template>)~");
    EXPECT_EQ(terminated.rfind("FAILED: ", 0), 0u) << terminated;
}

TEST(Xslt, RewriteTextReplacesMatchingElementsByOneCData) {
    auto doc = InputDocument::Parse(R"~(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:o="urn:other">
      <entry><content><![CDATA[<b>one</b>]]></content></entry>
      <entry><content>two &amp; <![CDATA[more]]></content><o:content>other</o:content></entry></feed>)~");
    // Records what the callback is given: markup inside CDATA arrives as plain characters, and
    // "two &amp; " plus the CDATA "more" arrives as one string, "two & more". The third content
    // element has another namespace, so the count is 2.
    std::vector<std::string> seen;
    EXPECT_EQ(doc.RewriteText("http://www.w3.org/2005/Atom", "content",
                              [&](std::string_view text) {
                                  seen.emplace_back(text);
                                  return "[" + std::string(text) + "]";
                              }),
              2);
    EXPECT_EQ(seen, (std::vector<std::string>{"<b>one</b>", "two & more"}));
    Fixture f;
    Error error;
    // The union names the Atom elements twice, but a node set holds a node once and is walked in
    // document order. This gives three results, with o:content last and unchanged.
    auto sheet = f.compile(
        R"~(<xsl:template match="/"><xsl:for-each select="//a:content|//*[local-name()='content']"><xsl:value-of select="."/>;</xsl:for-each></xsl:template>)~",
        error);
    ASSERT_TRUE(sheet) << error.reason;
    std::string out, reason;
    ASSERT_TRUE(sheet->Transform(doc, out, reason)) << reason;
    EXPECT_EQ(out, "[<b>one</b>];[two & more];other;");
}
