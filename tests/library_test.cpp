/*
 * Drives the shared media library over its HTTP endpoints for collections, rundowns and trash, and
 * checks the replies against the maps in memory and library.json on disk. Requests go through
 * libraryCall, or through s.call with a full path, and reply parses the JSON body. Tests that
 * write library.json by hand into a running server's folder call testing::reopen next so that the
 * store loads it; the same call shows that a change was saved. Where a change is refused, tests
 * compare the file, the revision or the map size with the state before.
 */
#include "library.h"

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "library_testing.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

using testing::libraryCall;
using testing::member;
using testing::reply;
namespace fs = std::filesystem;

// Names in the server's state folder, in a set so that two listings compare equal whatever order
// the directory gives. It shows stray files left by a refused save.
std::set<std::string> stateEntries(const testing::hostedFolder& h) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(h.at(".tolvo-server"))) out.insert(e.path().filename().string());
    return out;
}

// Only name is escaped. kind and items go in as they are, so tests can send wrong types, and extra
// has to begin with a comma because it follows the items member directly.
std::string rundownBody(const std::string& name, const std::string& kind = "rundown",
                        const std::string& items = "[]", const std::string& extra = "") {
    return "{\"name\":" + json::quote(name) + ",\"kind\":\"" + kind + "\",\"items\":" + items + extra + "}";
}

// Returns the id the server chose. Pass only content that it accepts: the status check does not
// stop the function, and the last line needs a reply with a playlist member.
std::string createRundown(testing::served& s, const std::string& name, const std::string& kind = "rundown",
                          const std::string& items = "[]") {
    auto rec = libraryCall(s, "POST", "rundowns", rundownBody(name, kind, items));
    EXPECT_EQ(rec.status, 200) << rec.body;
    return member(*reply(rec).find("playlist"), "id");
}

TEST(library, emptyStartListsNothingAndFirstChangeWritesAllMembers) {
    testing::served s;
    struct { std::string what, want; } lists[] = {
        {"collections", "{\"collections\":[]}\n"}, {"rundowns", "{\"playlists\":[]}\n"}, {"trash", "{\"items\":[]}\n"},
    };
    for (const auto& tc : lists) {
        SCOPED_TRACE(tc.what);
        auto rec = libraryCall(s, "GET", tc.what);
        EXPECT_EQ(rec.status, 200);
        EXPECT_EQ(rec.body, tc.want);
        EXPECT_EQ(rec.headers.get("Content-Type"), "application/json");
        EXPECT_EQ(rec.headers.get("X-Tolvo-Media-API"), "1");
    }
    // Reads of an empty library must not create the file; the first change does.
    EXPECT_FALSE(s.folder.exists(".tolvo-server/library.json"));
    // A fixed clock makes createdAt exact. 1798000000250 ms is 2026-12-23 04:26:40 and 250 ms in
    // UTC, and the fraction loses its trailing zero, giving .25.
    s.store->library->now = [] { return json::time(std::chrono::milliseconds(1798000000250)); };
    auto rec = libraryCall(s, "POST", "collections", "{\"name\":\"  News \",\"kind\":\"manual\"}");
    ASSERT_EQ(rec.status, 200) << rec.body;
    auto id = member(reply(rec), "id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string record = "{\"id\":\"" + id + "\",\"name\":\"News\",\"kind\":\"manual\",\"createdAt\":\"2026-12-23T"
                         "04:26:40.25Z\"}";
    EXPECT_EQ(rec.body, record + "\n");
    // All three maps are written on the first save, the empty ones as {}, and unlike the reply the
    // file has no final newline.
    EXPECT_EQ(s.folder.read(".tolvo-server/library.json"),
              "{\"collections\":{\"" + id + "\":" + record + "},\"rundowns\":{},\"trash\":{}}");
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(library, loadLimitsAndMessages) {
    std::string open = "{\"collections\":{}";
    // Spaces inside the object pad valid JSON to an exact size: open.size() + (maxLibraryBytes -
    // open.size() - 1) + 1 for the brace gives maxLibraryBytes. The string called over has one
    // space more.
    std::string exact = open + std::string(maxLibraryBytes - open.size() - 1, ' ') + "}";
    ASSERT_EQ(exact.size(), maxLibraryBytes);
    std::string over = open + std::string(maxLibraryBytes - open.size(), ' ') + "}";
    struct { std::string name, content, err; } cases[] = {
        {"exactly 32 MiB", exact, ""},
        {"one byte more", over, "shared media library exceeds its storage limit"},
        {"empty", "", "shared media library is invalid"},
        {"malformed", "{\"collections\":{", "shared media library is invalid"},
        {"wrong type", "{\"rundowns\":[]}", "shared media library is invalid"},
        {"trash null, unknown members", "{\"trash\":null,\"extra\":[1,2],\"collections\":{}}", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::hostedFolder h;
        // The file has to exist before openStorage, which loads it. A bad one fails the open and
        // yields no storage, rather than starting empty; a file of zero bytes counts as bad,
        // unlike a missing file.
        h.write(".tolvo-server/library.json", tc.content);
        auto [st, err] = openStorage(h.path, testing::testVolumeID);
        EXPECT_EQ(err.text(), tc.err);
        EXPECT_EQ(st == nullptr, !tc.err.empty());
    }

    testing::served s;
    s.folder.write(".tolvo-server/library.json", "{\"trash\":null,\"future\":{\"x\":1}}");
    testing::reopen(s);
    EXPECT_EQ(libraryCall(s, "GET", "trash").body, "{\"items\":[]}\n");
    ASSERT_EQ(libraryCall(s, "POST", "collections", "{\"name\":\"A\",\"kind\":\"manual\"}").status, 200);
    auto [file, err] = json::parse(s.folder.read(".tolvo-server/library.json"));
    ASSERT_FALSE(err);
    // The member future was tolerated on load but is not kept: the save writes the three known
    // members.
    ASSERT_EQ(file.members.size(), 3u);
    EXPECT_EQ(file.members[0].first, "collections");
    EXPECT_EQ(file.members[1].first, "rundowns");
    EXPECT_EQ(file.members[2].first, "trash");
}

// A library just below its limit: one more collection would take it past 32 MiB.
TEST(library, changePastLimitAnswers500AndChangesNothing) {
    testing::served s;
    // Items starts as an array with one empty string, so each x put into that string later adds
    // exactly one byte to the encoded file.
    sharedRundown big{"r1", "rundown", "Big", {"[\"\"]"}, {}, {}, {}, 1, json::time(std::chrono::seconds(1)), "", false};
    sharedRundown small{"r2", "music", "Small", {"[]"}, {}, {}, {}, 1, json::time(std::chrono::seconds(1)), "", false};
    libraryFile file{collectionMap{}, rundownMap{{"r1", big}, {"r2", small}}, trashMap{}};
    auto base = json::encode(file).value.size();
    // base is the encoded size with the empty string, so base + (maxLibraryBytes - 64 - base)
    // leaves 64 bytes of room. The checks below rely on that: a collection record needs more, and
    // unsharing a rundown needs less.
    big.Items.text = "[\"" + std::string(maxLibraryBytes - 64 - base, 'x') + "\"]";
    file.Rundowns = rundownMap{{"r1", big}, {"r2", small}};
    auto content = json::encode(file).value;
    ASSERT_EQ(content.size(), maxLibraryBytes - 64);
    s.folder.write(".tolvo-server/library.json", content);
    testing::reopen(s);
    auto before = stateEntries(s.folder);

    auto rec = libraryCall(s, "POST", "collections", "{\"name\":\"One too many\",\"kind\":\"manual\"}");
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(rec.body, "shared media library storage limit reached\n");
    // The refused collection must be gone from memory as well as from disk, or the next save would
    // include it.
    EXPECT_EQ(libraryCall(s, "GET", "collections").body, "{\"collections\":[]}\n");
    EXPECT_EQ(s.folder.read(".tolvo-server/library.json"), content);
    EXPECT_EQ(stateEntries(s.folder), before);
    EXPECT_EQ(s.store->library->collections->size(), 0u);
    // Replaces [] by an array with one string of 100 letters, 102 bytes more with its quotes,
    // which is over the 64 left.
    auto grow = libraryCall(s, "PATCH", "rundowns",
                            "{\"id\":\"r2\",\"expectedRevision\":1,\"name\":\"Small\",\"items\":[\"" +
                                std::string(100, 'y') + "\"]}");
    EXPECT_EQ(grow.status, 500);
    EXPECT_EQ(grow.body, "shared media library storage limit reached\n");
    EXPECT_EQ(s.store->library->rundowns->at("r2").Revision, 1);
    EXPECT_EQ(s.folder.read(".tolvo-server/library.json"), content);
    EXPECT_TRUE(s.folder.stageEntries().empty());
    // A change that fits still goes through.
    EXPECT_EQ(libraryCall(s, "DELETE", "rundowns", "{\"id\":\"r1\"}").status, 204);
    // Unsharing sets a flag and keeps the record in the map, so the delete passes because it fits
    // the room left, not because r1 is dropped.
    EXPECT_TRUE(s.store->library->rundowns->at("r1").Unshared);
}

TEST(library, dispatchAnswers404ForOtherPaths) {
    testing::served s;
    // Names match exactly: an empty name, a trailing slash, a further path step, a capital or a
    // missing letter each give the plain 404 text instead of JSON.
    for (auto what : {"", "collections/", "rundowns/", "trash/", "trash/x", "Collections", "collection"}) {
        SCOPED_TRACE(what);
        auto rec = libraryCall(s, "GET", what);
        EXPECT_EQ(rec.status, 404);
        EXPECT_EQ(rec.body, "404 page not found\n");
        EXPECT_EQ(rec.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST(library, methodsOutsideEachEndpointAnswer405) {
    testing::served s;
    struct { std::string what, method, text; } cases[] = {
        {"collections", "PUT", "Unsupported collection method"},
        {"collections", "PATCH", "Unsupported collection method"},
        {"collections", "HEAD", "Unsupported collection method"},
        {"rundowns", "PUT", "Unsupported rundown method"},
        {"rundowns", "HEAD", "Unsupported rundown method"},
        {"trash", "PATCH", "Unsupported trash method"},
        {"trash", "HEAD", "Unsupported trash method"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what + " " + tc.method);
        auto rec = libraryCall(s, tc.method, tc.what, "{}");
        EXPECT_EQ(rec.status, 405);
        EXPECT_EQ(rec.body, tc.text + "\n");
    }
}

TEST(library, strictBodyReader) {
    testing::served s;
    std::string fits = "{\"name\":\"A\",\"kind\":\"manual\"}";
    // Well-formed JSON with maxLibraryBodyBytes spaces inside the object, so its size is the only
    // ground for the 400.
    std::string huge = "{\"name\":\"A\",\"kind\":\"manual\"" + std::string(maxLibraryBodyBytes, ' ') + "}";
    // Member names match in any letter case, while unknown members, wrong types and a second value
    // after the first are refused. White space may follow the value. The refusals share one text,
    // so a client cannot tell them apart by the body.
    struct { std::string name, body; int status; } cases[] = {
        {"white space after", fits + " \n\t ", 200},
        {"member name in other case", "{\"NAME\":\"A\",\"Kind\":\"manual\"}", 200},
        {"second value", fits + "{}", 400},
        {"trailing text", fits + " x", 400},
        {"unknown member", "{\"name\":\"A\",\"kind\":\"manual\",\"color\":\"red\"}", 400},
        {"wrong type", "{\"name\":1,\"kind\":\"manual\"}", 400},
        {"tags of wrong type", "{\"name\":\"A\",\"kind\":\"manual\",\"tags\":\"x\"}", 400},
        {"empty body", "", 400},
        {"only white space", "  ", 400},
        {"malformed", "{\"name\":", 400},
        {"past 8 MiB", huge, 400},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto rec = libraryCall(s, "POST", "collections", tc.body);
        EXPECT_EQ(rec.status, tc.status) << rec.body;
        if (tc.status == 400) { EXPECT_EQ(rec.body, "Invalid shared media library request\n"); }
    }
    // An update body may not carry "kind": the kind is fixed at creation.
    auto id = createRundown(s, "Show");
    auto rec = libraryCall(s, "PATCH", "rundowns",
                           "{\"id\":\"" + id + "\",\"expectedRevision\":1,\"name\":\"Show\",\"kind\":\"music\",\"items\":[]}");
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, "Invalid shared media library request\n");
}

TEST(library, nameRule) {
    std::string c120;
    for (int i = 0; i < 120; i++) c120 += "\xc3\xa9";   // 120 code points, 240 bytes
    // Length counts code points after trimming: 120 two-byte letters pass at 240 bytes, one more
    // letter fails, and outer blanks are free. Two dots in a row are refused even inside a name,
    // but a single dot is fine unless it is the whole name. The bytes c2 85 encode the control
    // character U+0085, refused like a tab or 0x7f.
    struct { std::string name; bool ok; } cases[] = {
        {c120, true}, {c120 + "e", false}, {"  " + c120 + "\t ", true}, {"", false}, {" \t\n ", false},
        {".", false}, {"..", false}, {"a..b", false}, {"a.b", true}, {"a/b", false}, {"a\\b", false},
        {"a:b", false}, {"a\tb", false}, {"a\x7f" "b", false}, {"a\xc2\x85" "b", false}, {"a b, c!", true},
        {"Caf\xc3\xa9 \xe2\x80\x94 news", true}, {".hidden", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(validLibraryName(tc.name), tc.ok);
    }
    testing::served s;
    EXPECT_EQ(libraryCall(s, "POST", "collections", "{\"name\":\"" + c120 + "\",\"kind\":\"manual\"}").status, 200);
    auto rec = libraryCall(s, "POST", "collections", "{\"name\":\"" + c120 + "x\",\"kind\":\"manual\"}");
    EXPECT_EQ(rec.status, 400);
    EXPECT_EQ(rec.body, "Invalid collection name or type\n");
    EXPECT_EQ(libraryCall(s, "POST", "rundowns", rundownBody(c120 + "x")).body, "Invalid shared rundown\n");
}

TEST(library, cleanTagsTrimsDropsAndFoldsDuplicates) {
    std::string long100(100, 't'), long101(101, 't');
    // The first spelling of a tag wins and order is kept, so Rain drops rain and RAIN. Folding
    // covers letters beyond ASCII, as the accented pair shows. A tag of 101 letters is dropped
    // rather than cut, while one of 100 is kept.
    struct { std::vector<std::string> in, want; } cases[] = {
        {{" Rain ", "rain", "RAIN", "Sun"}, {"Rain", "Sun"}},
        {{"", "  ", "a\tb", "x\xc2\x85y", long101}, {}},
        {{long100, "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"}, {long100, "\xc3\x89t\xc3\xa9"}},
        {{"b", "a", "B"}, {"b", "a"}},
    };
    for (const auto& tc : cases) EXPECT_EQ(cleanTags(tc.in), tc.want);
}

// A script over one library: every step's status and text, then the list it leaves.
TEST(library, collectionsScript) {
    testing::served s;
    std::string thirty = "[", thirtyOne;
    for (int i = 0; i < 30; i++) thirty += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    thirtyOne = thirty + ",\"t30\"]";
    thirty += "]";
    // None of these three tags survives cleaning: one is blank, one has 101 letters, one holds a
    // control character. A smart collection with them is still accepted, so the limit of 1 to 30
    // applies to the tags as sent, and the record ends up without a tags member.
    std::string blanks = "[\" \",\"" + std::string(101, 'x') + "\",\"a\\u0001b\"]";
    // The upper limit holds for a manual collection as well, with the same text, though a manual
    // one may have no tags at all.
    struct { std::string body; int status; std::string text; } steps[] = {   // text "": 200
        {"{\"name\":\"beta\",\"kind\":\"manual\"}", 200, ""},
        {"{\"name\":\"Alpha\",\"kind\":\"smart\",\"tags\":[\" Rain \",\"rain\",\"Sun\"]}", 200, ""},
        {"{\"name\":\"alpha\",\"kind\":\"manual\",\"tags\":" + thirty + "}", 200, ""},
        {"{\"name\":\"Gamma\",\"kind\":\"smart\",\"tags\":" + thirty + "}", 200, ""},
        {"{\"name\":\"Empty tags\",\"kind\":\"smart\",\"tags\":" + blanks + "}", 200, ""},
        {"{\"name\":\"No tags\",\"kind\":\"smart\"}", 400, "A smart collection requires between 1 and 30 tags"},
        {"{\"name\":\"No tags\",\"kind\":\"smart\",\"tags\":[]}", 400, "A smart collection requires between 1 and 30 tags"},
        {"{\"name\":\"Many\",\"kind\":\"manual\",\"tags\":" + thirtyOne + "}", 400,
         "A smart collection requires between 1 and 30 tags"},
        {"{\"name\":\"Capital\",\"kind\":\"Manual\"}", 400, "Invalid collection name or type"},
        {"{\"name\":\"Other\",\"kind\":\"folder\"}", 400, "Invalid collection name or type"},
        {"{\"name\":\"a:b\",\"kind\":\"manual\"}", 400, "Invalid collection name or type"},
        {"{\"name\":\"Kindless\"}", 400, "Invalid collection name or type"},
    };
    std::size_t created = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.body);
        auto rec = libraryCall(s, "POST", "collections", st.body);
        EXPECT_EQ(rec.status, st.status) << rec.body;
        if (!st.text.empty()) { EXPECT_EQ(rec.body, st.text + "\n"); }
        if (st.status == 200) created++;
        EXPECT_EQ(s.store->library->collections->size(), created);
    }
    auto list = reply(libraryCall(s, "GET", "collections?sort=ignored")).find("collections")->items;
    ASSERT_EQ(list.size(), 5u);
    std::vector<std::string> names;
    for (auto& c : list) names.push_back(member(c, "name"));
    // "Alpha" and "alpha" compare equal lower-cased; their order is not defined.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"Alpha", "alpha"}));
    // Lower-cased order puts beta before Empty tags; comparing raw bytes would put the capital E
    // first.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"beta", "Empty tags", "Gamma"}));
    for (auto& c : list) {
        auto name = member(c, "name");
        auto* tags = c.find("tags");
        if (name == "Alpha") {
            ASSERT_TRUE(tags);
            ASSERT_EQ(tags->items.size(), 2u);
            EXPECT_EQ(tags->items[0].text, "Rain");
            EXPECT_EQ(tags->items[1].text, "Sun");
        }
        if (name == "Empty tags" || name == "beta") { EXPECT_EQ(tags, nullptr) << name; }
    }

    auto gone = member(list[2], "id");
    // Only the first id parameter counts, so &id=x does not matter. The second delete of the same
    // id gives 404 and the map is one smaller afterwards, unlike an unshared rundown, which stays
    // in its map.
    struct { std::string query; int status; std::string text; } deletes[] = {
        {"", 400, "Collection identifier required"},
        {"?id=", 400, "Collection identifier required"},
        {"?other=" + gone, 400, "Collection identifier required"},
        {"?id=" + std::string(32, '0'), 404, "404 page not found"},
        {"?id=" + gone + "&id=x", 204, ""},
        {"?id=" + gone, 404, "404 page not found"},
    };
    for (const auto& d : deletes) {
        SCOPED_TRACE(d.query);
        auto rec = s.call("DELETE", "/tolvo-media/v1/library/collections" + d.query);
        EXPECT_EQ(rec.status, d.status);
        EXPECT_EQ(rec.body, d.text.empty() ? "" : d.text + "\n");
    }
    EXPECT_EQ(s.store->library->collections->size(), 4u);
    testing::reopen(s);
    EXPECT_EQ(reply(libraryCall(s, "GET", "collections")).find("collections")->items.size(), 4u);
}

// Revisions, the fixed order of refusals, members that disappear, and unsharing.
TEST(library, rundownRevisionScript) {
    testing::served s;
    s.store->library->now = testing::stepClock;
    // mediaFiles may be an object and newsSuitePalette a number: both are accepted here without a
    // fixed type. The name and updatedBy lose their outer spaces.
    auto create = libraryCall(s, "POST", "rundowns",
                              rundownBody(" Evening ", "rundown", "[ {\"path\" : \"a.mov\"} ]",
                                          ",\"mediaFiles\":{\"x\":1},\"newsSuitePalette\":5,\"updatedBy\":\" Ann \""));
    ASSERT_EQ(create.status, 200) << create.body;
    auto rec = *reply(create).find("playlist");
    auto id = member(rec, "id");
    EXPECT_EQ(member(rec, "name"), "Evening");
    EXPECT_EQ(member(rec, "revision"), "1");
    EXPECT_EQ(member(rec, "updatedBy"), "Ann");
    EXPECT_EQ(member(rec, "kind"), "rundown");

    // An empty rev or items leaves that member out of the body, which tests absence apart from
    // null. extra goes in before the final brace and has to begin with a comma.
    auto patch = [&](std::string rev, std::string name, std::string items, std::string extra = "") {
        std::string body = "{\"id\":\"" + id + "\"";
        if (!rev.empty()) body += ",\"expectedRevision\":" + rev;
        body += ",\"name\":\"" + name + "\"";
        if (!items.empty()) body += ",\"items\":" + items;
        return libraryCall(s, "PATCH", "rundowns", body + extra + "}");
    };
    // Steps run in order on one record, and revision is the value expected after each. Accepted
    // updates take it from 1 to 2 to 3 and the delete to 4; refusals leave it alone. The refusals
    // have a fixed order: an unknown or unshared id gives 404 first, then a wrong or absent
    // revision 409, and bad content 400 last. So revision 1 with the name a/b gives 409, and
    // revision 2 with it gives 400.
    struct { std::string name; std::function<http::recorder()> run; int status; std::string text; std::string revision; } steps[] = {
        {"update from 1", [&] { return patch("1", "Evening 2", "[1]", ",\"mediaFiles\":[],\"updatedBy\":\"Bo\""); },
         200, "", "2"},
        {"stale revision", [&] { return patch("1", "Late", "[2]"); }, 409,
         "The shared rundown was changed by another Tolvo client", "2"},
        {"no revision", [&] { return patch("", "Late", "[2]"); }, 409,
         "The shared rundown was changed by another Tolvo client", "2"},
        {"stale revision, bad content", [&] { return patch("1", "a/b", "{}"); }, 409,
         "The shared rundown was changed by another Tolvo client", "2"},
        {"current revision, bad content", [&] { return patch("2", "a/b", "[]"); }, 400, "Invalid shared rundown", "2"},
        {"items an object", [&] { return patch("2", "Ok", "{}"); }, 400, "Invalid shared rundown", "2"},
        {"items absent", [&] { return patch("2", "Ok", ""); }, 400, "Invalid shared rundown", "2"},
        {"items null", [&] { return patch("2", "Ok", "null"); }, 400, "Invalid shared rundown", "2"},
        {"update from 2", [&] { return patch("2", "Evening 3", "[]"); }, 200, "", "3"},
        {"unknown id, bad content", [&] {
             return libraryCall(s, "PATCH", "rundowns", "{\"id\":\"nope\",\"expectedRevision\":3,\"items\":{}}");
         }, 404, "404 page not found", "3"},
        {"id in query only", [&] {
             // Updates and deletes take the id from the body only, while a GET takes it from the
             // query.
             return s.call("PATCH", "/tolvo-media/v1/library/rundowns?id=" + id,
                           "{\"expectedRevision\":3,\"name\":\"Q\",\"items\":[]}");
         }, 404, "404 page not found", "3"},
        {"delete by query only", [&] { return s.call("DELETE", "/tolvo-media/v1/library/rundowns?id=" + id, "{}"); },
         404, "404 page not found", "3"},
        {"delete", [&] { return libraryCall(s, "DELETE", "rundowns", "{\"id\":\"" + id + "\"}"); }, 204, "", "4"},
        {"delete again", [&] { return libraryCall(s, "DELETE", "rundowns", "{\"id\":\"" + id + "\"}"); }, 404,
         "404 page not found", "4"},
        {"update after delete", [&] { return patch("4", "Back", "[]"); }, 404, "404 page not found", "4"},
        {"read after delete", [&] { return s.call("GET", "/tolvo-media/v1/library/rundowns?id=" + id); }, 404,
         "404 page not found", "4"},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto r = st.run();
        EXPECT_EQ(r.status, st.status) << r.body;
        if (!st.text.empty()) { EXPECT_EQ(r.body, st.text + "\n"); }
        // The map is read directly here, outside a request, so the test takes the library's own
        // lock. The lookup still works after the delete because the record is kept.
        std::lock_guard lock(s.store->library->mu);
        EXPECT_EQ(std::to_string(s.store->library->rundowns->at(id).Revision), st.revision);
        if (st.name == "update from 1") {
            auto got = *reply(r).find("playlist");
            EXPECT_EQ(member(got, "updatedBy"), "Bo");
            EXPECT_EQ(got.find("newsSuitePalette"), nullptr);   // left out, so gone
            EXPECT_EQ(got.find("mediaFiles")->kind, json::kind::array);
            EXPECT_EQ(member(got, "kind"), "rundown");
        }
        if (st.name == "update from 2") {
            auto got = *reply(r).find("playlist");
            // An update replaces the whole content, so members sent in the previous update and
            // left out now disappear instead of carrying over.
            EXPECT_EQ(got.find("updatedBy"), nullptr);
            EXPECT_EQ(got.find("mediaFiles"), nullptr);
        }
    }
    EXPECT_EQ(libraryCall(s, "GET", "rundowns").body, "{\"playlists\":[]}\n");
    EXPECT_EQ(libraryCall(s, "GET", "rundowns?kind=rundown").body, "{\"playlists\":[]}\n");
    // The unshared record stays in the file with everything but its visibility.
    testing::reopen(s);
    // at throws if the record is missing, so this line also proves that the unshared record was
    // saved. Revision 4 is the delete's own step.
    const auto& kept = s.store->library->rundowns->at(id);
    EXPECT_TRUE(kept.Unshared);
    EXPECT_EQ(kept.Revision, 4);
    EXPECT_EQ(kept.Name, "Evening 3");
    EXPECT_EQ(libraryCall(s, "GET", "rundowns?id=" + id).status, 404);
}

TEST(library, rundownContentRules) {
    testing::served s;
    // Of the raw members items has to be an array, while mediaFiles, newsSuitePalette and
    // templateFiles pass as a number, a string and null.
    struct { std::string name, body; bool ok; } cases[] = {
        {"empty array", rundownBody("A"), true},
        {"music", rundownBody("A", "music"), true},
        {"capital kind", rundownBody("A", "Rundown"), false},
        {"other kind", rundownBody("A", "show"), false},
        {"items object", rundownBody("A", "rundown", "{}"), false},
        {"items string", rundownBody("A", "rundown", "\"[]\""), false},
        {"items null", rundownBody("A", "rundown", "null"), false},
        {"items absent", "{\"name\":\"A\",\"kind\":\"rundown\"}", false},
        {"mediaFiles a number", rundownBody("A", "rundown", "[]", ",\"mediaFiles\":7"), true},
        {"palette a string", rundownBody("A", "rundown", "[]", ",\"newsSuitePalette\":\"p\""), true},
        {"templateFiles null", rundownBody("A", "rundown", "[]", ",\"templateFiles\":null"), true},
        {"bad name", rundownBody("a..b"), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto rec = libraryCall(s, "POST", "rundowns", tc.body);
        EXPECT_EQ(rec.status, tc.ok ? 200 : 400) << rec.body;
        if (!tc.ok) { EXPECT_EQ(rec.body, "Invalid shared rundown\n"); }
    }
    std::string c101;
    for (int i = 0; i < 101; i++) c101 += "\xc3\xa9";
    // The text is 101 two-byte letters, 202 bytes. The first 200 bytes are 100 whole letters, so
    // the cut falls between characters. An overlong name is refused, but this text is shortened.
    EXPECT_EQ(cleanUpdatedBy(" " + c101 + " "), c101.substr(0, 200));
    EXPECT_EQ(cleanUpdatedBy(" \t "), "");
    EXPECT_EQ(cleanUpdatedBy("Ann  Lee"), "Ann  Lee");
    auto rec = libraryCall(s, "POST", "rundowns", rundownBody("B", "rundown", "[]", ",\"updatedBy\":\"" + c101 + "\""));
    EXPECT_EQ(member(*reply(rec).find("playlist"), "updatedBy"), c101.substr(0, 200));
    rec = libraryCall(s, "POST", "rundowns", rundownBody("C", "rundown", "[]", ",\"updatedBy\":\"   \""));
    EXPECT_EQ(reply(rec).find("playlist")->find("updatedBy"), nullptr);
}

TEST(library, rundownRawMembersComeBackAsSent) {
    testing::served s;
    std::string items = "[ {\"path\": \"a/b.mov\", \"n\": 1.50e2, \"deep\": {\"x\": [true, null, \"\\u00e9<&>\"]}}, [] ]";
    std::string palette = "{ \"z\": 1, \"a\": [ ] }";
    auto rec = libraryCall(s, "POST", "rundowns",
                           rundownBody("Raw", "rundown", items, ",\"newsSuitePalette\":" + palette));
    ASSERT_EQ(rec.status, 200) << rec.body;
    auto id = member(*reply(rec).find("playlist"), "id");
    // Round 0 reads from the library that took the request; the reopen at its end makes round 1
    // read what was saved. Values are compared after parsing, so spacing does not matter.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto got = *reply(s.call("GET", "/tolvo-media/v1/library/rundowns?id=" + id)).find("playlist");
        EXPECT_EQ(*got.find("items"), json::parse(items).value);
        EXPECT_EQ(*got.find("newsSuitePalette"), json::parse(palette).value);
        testing::reopen(s);
    }
}

TEST(library, deeplyNestedRawMembersNeverMakeTheFileUnreadable) {
    // The file nests every raw member a few levels deeper than the request body did, so
    // a change that the body reader accepts can still be too deep for the next start.
    testing::served s;
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto id = createRundown(s, "Deep");
    // The test does not fix which depths are accepted. What it demands is that a 200 leaves a file
    // that loads again, and that a refusal leaves the file as it was; each round reopens to show
    // it.
    for (int depth : {990, 996, 997, 998}) {
        SCOPED_TRACE(depth);
        auto before = s.folder.read(".tolvo-server/library.json");
        auto rec = libraryCall(s, "POST", "rundowns", rundownBody("New", "rundown", nested(depth)));
        if (rec.status != 200) {
            EXPECT_EQ(rec.status, 400);
            EXPECT_EQ(rec.body, "shared media library item is nested too deeply\n");
            EXPECT_EQ(s.folder.read(".tolvo-server/library.json"), before);
        }
        ASSERT_NO_THROW(testing::reopen(s));
    }
    auto before = s.folder.read(".tolvo-server/library.json");
    // An update can bring in the depth too, here through newsSuitePalette, and needs the same
    // check as a create. Refused, it leaves the file alone, revision 1 and no stage entry.
    auto rec = libraryCall(s, "PATCH", "rundowns",
                           "{\"id\":\"" + id + "\",\"expectedRevision\":1,\"name\":\"Deep\",\"items\":[]," +
                               "\"newsSuitePalette\":" + nested(998) + "}");
    EXPECT_EQ(rec.status, 400) << rec.body;
    EXPECT_EQ(s.folder.read(".tolvo-server/library.json"), before);
    ASSERT_NO_THROW(testing::reopen(s));
    EXPECT_EQ(s.store->library->rundowns->at(id).Revision, 1);
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(library, rundownListsFilterByKindAndSortByLowerName) {
    testing::served s;
    // Created out of order and with mixed capitals, so neither creation order nor a byte-wise
    // sort, which would put Bravo and Echo before alpha, would pass.
    for (auto [name, kind] : {std::pair{"delta", "rundown"}, {"Bravo", "music"}, {"alpha", "rundown"},
                              {"charlie", "music"}, {"Echo", "rundown"}})
        createRundown(s, name, kind);
    auto names = [&](const std::string& query) {
        std::vector<std::string> out;
        auto listed = reply(libraryCall(s, "GET", "rundowns" + query));
        for (auto& p : listed.find("playlists")->items) {
            out.push_back(member(p, "name"));
            EXPECT_NE(p.find("items"), nullptr);
        }
        return out;
    };
    EXPECT_EQ(names(""), (std::vector<std::string>{"alpha", "Bravo", "charlie", "delta", "Echo"}));
    EXPECT_EQ(names("?kind="), names(""));
    EXPECT_EQ(names("?kind=music"), (std::vector<std::string>{"Bravo", "charlie"}));
    // The first kind parameter decides, and an empty one, as above, means no filter. A kind in the
    // wrong case, such as Music, gives an empty list.
    EXPECT_EQ(names("?kind=rundown&kind=music"), (std::vector<std::string>{"alpha", "delta", "Echo"}));
    EXPECT_EQ(names("?kind=Music"), std::vector<std::string>{});
    EXPECT_EQ(s.call("GET", "/tolvo-media/v1/library/rundowns?id=unknown").status, 404);
}

// Clients editing one rundown at once: of the updates based on one revision exactly one
// wins, the others hear 409, and the revisions count the winners.
TEST(library, concurrencyParallelUpdatesOneSuccessPerRevision) {
    testing::served s;
    auto id = createRundown(s, "Shared");
    constexpr int rounds = 12, clients = 6;
    for (int round = 1; round <= rounds; round++) {
        // Each thread writes only the slot with its own number, so the results need no lock; they
        // are read after join.
        std::vector<int> statuses(clients);
        std::vector<std::string> revisions(clients);
        std::vector<std::thread> pool;
        for (int c = 0; c < clients; c++) {
            pool.emplace_back([&, c] {
                // The new rundown has revision 1 and every round has one winner, so the round
                // number is the current revision when the round starts. Of six clients one moves
                // it to round + 1 and five find it stale.
                auto rec = libraryCall(s, "PATCH", "rundowns",
                                       "{\"id\":\"" + id + "\",\"expectedRevision\":" + std::to_string(round) +
                                           ",\"name\":\"Client " + std::to_string(c) + "\",\"items\":[" +
                                           std::to_string(c) + "]}");
                statuses[c] = rec.status;
                if (rec.status == 200) revisions[c] = member(*reply(rec).find("playlist"), "revision");
            });
        }
        for (auto& t : pool) t.join();
        int won = 0;
        for (int c = 0; c < clients; c++) {
            if (statuses[c] == 200) {
                won++;
                EXPECT_EQ(revisions[c], std::to_string(round + 1));
            } else {
                EXPECT_EQ(statuses[c], 409);
            }
        }
        EXPECT_EQ(won, 1) << "round " << round;
    }
    testing::reopen(s);
    // Twelve winners on top of the first revision give 13, read back from the saved file.
    EXPECT_EQ(s.store->library->rundowns->at(id).Revision, rounds + 1);
}

}  // namespace
}  // namespace tolvo
