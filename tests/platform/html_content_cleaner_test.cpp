// Hostile feed content comes out inert and balanced; ordinary markup comes out as it went in.
#include "platform/html_content_cleaner.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using platform::html::CleanContent;

namespace {

// A row lists fragments that must be missing from or present in the output. The output is not
// compared as a whole, so a row does not fix how the rest is serialized.
struct Case {
    const char *what;
    const char *input;
    std::vector<const char *> absent;  // case-insensitive
    std::vector<const char *> present; // exact
};

// The cast to unsigned char matters: UTF-8 bytes can be negative as char, and passing a negative
// value to tolower is undefined unless it equals EOF.
std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TEST(HtmlContentCleaner, HostileContentIsInert) {
    // Some rows hide their point. "jav&#x61;script:" spells the scheme only once the entity is
    // decoded, and another address splits it with a tab. Links keep their text and lose the
    // address. The forged id article9 comes out as content-article9; the opening quote in the
    // forbidden fragment id="article9" keeps it from matching inside the renamed one.
    const Case cases[] = {
        {"script",
         "<p>a</p><script>alert(1)</script><p>b</p>",
         {"script", "alert"},
         {"<p>a</p>", "<p>b</p>"}},
        {"script in capitals and svg",
         "<SCRIPT SRC=//x.example/a.js></SCRIPT><svg><script>x()</script></svg>",
         {"script", "x()"},
         {"<svg>"}},
        {"handlers",
         "<img src=\"http://i.example/a.png\" onload=\"x()\" OnError='y()'><body onload=z()>",
         {"onload", "onerror", "x()", "y()", "z()"},
         {"<img src=\"http://i.example/a.png\">"}},
        {"meta refresh",
         "<meta http-equiv=\"refresh\" content=\"0;url=http://evil.example/\">text",
         {"meta", "refresh", "evil"},
         {"text"}},
        {"iframe, object, embed, applet",
         "<iframe src=\"http://e.example/\"></iframe><object data=\"x.swf\"><param name=a></object>"
         "<embed src=\"y.swf\"><applet code=A></applet>ok",
         {"iframe", "object", "embed", "applet", "x.swf", "y.swf"},
         {"ok"}},
        {"form",
         "<form action=\"http://e.example/\"><input name=p type=password></form>after",
         {"form", "password"},
         {"after"}},
        {"base and link and style",
         "<base href=\"http://e.example/\"><link rel=stylesheet "
         "href=x.css><style>body{display:none}</style>fine",
         {"base", "x.css", "display:none", "<style"},
         {"fine"}},
        {"javascript addresses",
         "<a href=\"javascript:alert(1)\">a</a><a href=\" JaVa\tScRiPt:x()\">b</a>"
         "<a href=\"jav&#x61;script:y()\">c</a><img src=\"vbscript:z\">",
         {"javascript", "script:", "alert", "vbscript"},
         {">a</a>", ">b</a>", ">c</a>"}},
        {"data addresses",
         "<a href=\"data:text/html,<b>x</b>\">d</a><img src=\"data:image/png;base64,AAAA\">",
         {"data:text"},
         {"src=\"data:image/png;base64,AAAA\""}},
        {"program links",
         "<a href=\"ny:toggleread/5\">r</a><a href=\"NY:togglestar/5\">s</a>",
         {"ny:", "toggle"},
         {">r</a>", ">s</a>"}},
        {"forged entry",
         "<div id=\"article9\" class=\"entry\">fake</div><span id=\"star9\" class=\"starred\">*</span>",
         {"id=\"article9\"", "id=\"star9\"", "class=", "entry", "starred"},
         {"id=\"content-article9\"", "fake"}},
        {"closing the page's elements",
         "<b>bold</div></div></body></html><p>still content</p>",
         {"</div>", "</body>", "</html>"},
         {"<b>bold", "still content"}},
        {"unclosed elements",
         "<div><table><tr><td>cell",
         {},
         {"<div><table><tr><td>cell</td></tr></table></div>"}},
        {"comments",
         "a<!-- <script>x</script> -->b<!--[if IE]><script>y</script><![endif]-->",
         {"<!--", "script"},
         {"ab"}},
    };
    for (const Case &c : cases) {
        const std::string out = CleanContent(c.input);
        // Both sides are lowered, so OnError in the input cannot slip through by its spelling. The
        // present fragments below are matched exactly.
        for (const char *a : c.absent)
            EXPECT_EQ(lower(out).find(lower(a)), std::string::npos)
                << c.what << ": \"" << a << "\" in " << out;
        for (const char *p : c.present)
            EXPECT_NE(out.find(p), std::string::npos) << c.what << ": \"" << p << "\" not in " << out;
    }
}

TEST(HtmlContentCleaner, OrdinaryMarkupAndTextSurvive) {
    // Everything here should pass unchanged except the in-page link: "#fn1" and id "fn1" both gain
    // the prefix "content-". They must change together, or the link would lose its target.
    const std::string in =
        "<p>Grüße — שלום 😀 &amp; &lt;tag&gt;</p><p><a href=\"https://x.example/a?b=1&amp;c=2\" "
        "title=\"t\">link</a> <img src=\"http://i.example/p.jpg\" alt=\"pic\" width=\"10\"></p>"
        "<blockquote cite=\"http://c.example/\"><ul><li>one</li><li>two</li></ul></blockquote>"
        "<pre>  keep   spaces </pre><a href=\"#fn1\">1</a><sup id=\"fn1\">note</sup>"
        "<span style=\"color:red\">red</span>";
    const std::string out = CleanContent(in);
    for (const char *p :
         {"<p>Grüße — שלום 😀 &amp; &lt;tag&gt;</p>",
          "<a href=\"https://x.example/a?b=1&amp;c=2\" title=\"t\">link</a>",
          "<img src=\"http://i.example/p.jpg\" alt=\"pic\" width=\"10\">",
          "<blockquote cite=\"http://c.example/\"><ul><li>one</li><li>two</li></ul></blockquote>",
          "<pre>  keep   spaces </pre>", "<a href=\"#content-fn1\">1</a><sup id=\"content-fn1\">note</sup>",
          "<span style=\"color:red\">red</span>"})
        EXPECT_NE(out.find(p), std::string::npos) << p << " not in " << out;
    // Empty input gives empty output, and bare text gets no wrapper element around it.
    EXPECT_EQ(CleanContent(""), "");
    EXPECT_EQ(CleanContent("plain text"), "plain text");
}

TEST(HtmlContentCleaner, DeepAndLargeContentIsHandled) {
    // With 20000 open elements, code that recurses once per level could run out of stack. The
    // script sits at the very bottom, so giving up on cleaning at some depth and passing the rest
    // through would be caught.
    std::string deep;
    for (int i = 0; i < 20000; ++i)
        deep += "<div>";
    deep += "x<script>y</script>";
    EXPECT_EQ(CleanContent(deep).find("script"), std::string::npos);

    std::string big;
    // The shift binds tighter than the comparison, so the limit is 5 * 1048576 = 5242880 bytes.
    // Each line adds 78 bytes, and the loop ends after 67217 of them, at 5242926.
    while (big.size() < 5u << 20)
        big += "<p>Lorem ipsum <b>dolor</b> sit amet <a href=\"http://x.example/\">link</a></p>\n";
    // The input exceeds the limit by only 46 bytes, less than one line, so a cleaner that cut
    // large content short or dropped a single line would fail here.
    EXPECT_GT(CleanContent(big).size(), 5u << 20);
}
