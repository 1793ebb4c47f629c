#include "platform/webdav_internal.h"

#include <gtest/gtest.h>

namespace tolvo::webdav {
namespace {

TEST(xml, propfindForms) {
    struct { std::string_view body; bool allprop, propname; std::size_t props, include; bool bad; } cases[] = {
        {"", true, false, 0, 0, false},
        {"<propfind xmlns='DAV:'><allprop/></propfind>", true, false, 0, 0, false},
        {"<D:propfind xmlns:D='DAV:'><D:propname/></D:propfind>", false, true, 0, 0, false},
        {"<propfind xmlns='DAV:'><prop><getetag/><x:a xmlns:x='urn:x'/></prop></propfind>", false, false, 2, 0, false},
        {"<propfind xmlns='DAV:'><allprop/><include><x xmlns='u'/></include></propfind>", true, false, 0, 1, false},
        {"<propfind xmlns='DAV:'><prop/><allprop/></propfind>", false, false, 0, 0, true},
        {"<propfind xmlns='DAV:'></propfind>", false, false, 0, 0, true},
        {"<propfind><allprop/></propfind>", false, false, 0, 0, true},   // not in DAV:
        {"<propfind xmlns='DAV:'><allprop/>", false, false, 0, 0, true},
        {"<x:propfind xmlns:y='DAV:'/>", false, false, 0, 0, true},   // unbound prefix
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        auto [pf, err] = parsePropfind(tc.body);
        EXPECT_EQ(bool(err), tc.bad);
        if (tc.bad) continue;
        EXPECT_EQ(pf.allprop, tc.allprop);
        EXPECT_EQ(pf.propname, tc.propname);
        EXPECT_EQ(pf.props.size(), tc.props);
        EXPECT_EQ(pf.include.size(), tc.include);
    }
    auto [pf, err] = parsePropfind("<propfind xmlns='DAV:'><prop><x:a xmlns:x='urn:x'/><b xmlns=''/></prop></propfind>");
    ASSERT_FALSE(err);
    EXPECT_EQ(pf.props[0], (XMLName{"urn:x", "a"}));
    EXPECT_EQ(pf.props[1], (XMLName{"", "b"}));
}

// Values keep their bytes; only declarations from outside are added where needed.
TEST(xml, proppatchKeepsRawValues) {
    struct { std::string_view value, want; } cases[] = {
        {"plain text", "plain text"},
        {"a &amp; b <![CDATA[<c>]]>", "a &amp; b <![CDATA[<c>]]>"},
        {"<v xmlns='urn:v'>1</v>", "<v xmlns='urn:v'>1</v>"},
        {"<z:v>1</z:v><z:w/>", "<z:v xmlns:z=\"urn:z\">1</z:v><z:w xmlns:z=\"urn:z\"/>"},
        {"<plain/>", "<plain xmlns=\"DAV:\"/>"},
        {"<q:v xmlns:q='urn:q'><z:in/></q:v>", "<q:v xmlns:z=\"urn:z\" xmlns:q='urn:q'><z:in/></q:v>"},
        {"", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.value);
        std::string body = "<propertyupdate xmlns='DAV:' xmlns:z='urn:z'><set><prop><z:p xml:lang='de'>" +
                           std::string(tc.value) + "</z:p></prop></set><remove><prop><z:r/></prop></remove></propertyupdate>";
        auto [patches, err] = parseProppatch(body);
        ASSERT_FALSE(err);
        ASSERT_EQ(patches.size(), 2u);
        EXPECT_FALSE(patches[0].Remove);
        EXPECT_EQ(patches[0].Props[0].XMLName, (XMLName{"urn:z", "p"}));
        EXPECT_EQ(patches[0].Props[0].Lang, "de");
        EXPECT_EQ(patches[0].Props[0].InnerXML, tc.want);
        EXPECT_TRUE(patches[1].Remove);
        EXPECT_EQ(patches[1].Props[0].XMLName, (XMLName{"urn:z", "r"}));
        // Written back, the value parses again to the same content.
        std::string out;
        writeProp(out, {patches[0].Props[0].XMLName, "de", patches[0].Props[0].InnerXML}, false);
        auto again = parseProppatch("<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop>" + out +
                                    "</D:prop></D:set></D:propertyupdate>");
        ASSERT_FALSE(again.err) << out;
        EXPECT_EQ(again.value[0].Props[0].XMLName, (XMLName{"urn:z", "p"}));
    }
    EXPECT_TRUE(parseProppatch("<propertyupdate xmlns='DAV:'/>").err);
}

TEST(xml, lockInfo) {
    auto [li, err] = parseLockInfo(
        "<?xml version='1.0'?><D:lockinfo xmlns:D='DAV:'><D:lockscope><D:shared/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner>Jo &amp; <D:href>http://x/</D:href></D:owner></D:lockinfo>");
    ASSERT_FALSE(err);
    EXPECT_TRUE(li.shared);
    EXPECT_EQ(li.ownerXML, "Jo &amp; <D:href xmlns:D=\"DAV:\">http://x/</D:href>");
    EXPECT_TRUE(parseLockInfo("  ").err.is(errEOF));
    std::string_view bad[] = {
        "<lockinfo xmlns='DAV:'><locktype><write/></locktype></lockinfo>",
        "<lockinfo xmlns='DAV:'><lockscope><exclusive/><shared/></lockscope><locktype><write/></locktype></lockinfo>",
        "<lockinfo xmlns='DAV:'><lockscope><exclusive/></lockscope><locktype><read/></locktype></lockinfo>",
    };
    for (auto b : bad) EXPECT_TRUE(parseLockInfo(b).err.is(errInvalid)) << b;
}

TEST(xml, boundedDocuments) {
    std::string deep;
    for (int i = 0; i < maxXMLDepth; i++) deep += "<a>";
    for (int i = 0; i < maxXMLDepth; i++) deep += "</a>";
    auto wrap = [](const std::string& inner) {
        return "<propertyupdate xmlns='DAV:'><set><prop><p xmlns='u'>" + inner + "</p></prop></set></propertyupdate>";
    };
    EXPECT_TRUE(parseProppatch(wrap(deep)).err);
    EXPECT_FALSE(parseProppatch(wrap("<a><a></a></a>")).err);
    std::string_view refused[] = {
        "<!DOCTYPE propfind [<!ENTITY x 'y'>]><propfind xmlns='DAV:'><allprop/></propfind>",
        "<!DOCTYPE propfind SYSTEM 'http://127.0.0.1/x.dtd'><propfind xmlns='DAV:'><allprop/></propfind>",
        "<!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
        "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>]><propfind xmlns='DAV:'><prop><x>&c;</x></prop></propfind>",
        "<propfind xmlns='DAV:'><prop><x>&undefined;</x></prop></propfind>",
        "<propfind xmlns='DAV:'><allprop/></propfind><second/>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><propfind xmlns='DAV:'><prop><x>\xe9</x></prop></propfind>",
    };
    for (auto r : refused) EXPECT_TRUE(parsePropfind(r).err) << r;
    EXPECT_FALSE(parsePropfind("<propfind xmlns='DAV:'><prop><x>&lt;&#65;</x></prop></propfind>").err);
}

TEST(xml, splitsAtEveryByteNeverCrash) {
    std::string_view samples[] = {
        "<D:propertyupdate xmlns:D='DAV:' xmlns:z='urn:z'><D:set><D:prop><z:a xml:lang='en'><z:b/>t</z:a></D:prop>"
        "</D:set></D:propertyupdate>",
        "<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
        "<D:owner><a xmlns='urn:o'>me</a></D:owner></D:lockinfo>",
        "<propfind xmlns='DAV:'><prop><getetag/></prop></propfind>",
    };
    for (auto s : samples)
        for (std::size_t i = 0; i <= s.size(); i++)
            for (auto part : {s.substr(0, i), s.substr(i)}) {
                parsePropfind(part);
                parseProppatch(part);
                parseLockInfo(part);
            }
}

TEST(xml, escaping) {
    EXPECT_EQ(xmlEscape("a<b>&\"c'\r"), "a&lt;b&gt;&amp;&quot;c&#39;&#13;");
    std::string out;
    writeProp(out, {{"", "n"}, "", "v"}, false);
    writeProp(out, {{"DAV:", "getetag"}, "", ""}, true);
    writeProp(out, {{"urn:\"q\"", "m"}, "en", "x"}, false);
    EXPECT_EQ(out, "<n xmlns=\"\">v</n><D:getetag/><P:m xmlns:P=\"urn:&quot;q&quot;\" xml:lang=\"en\">x</P:m>");
}

}  // namespace
}  // namespace tolvo::webdav
