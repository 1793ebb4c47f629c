#include "library.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "library_testing.h"
#include "properties.h"
#include "storage.h"
#include "testing.h"

namespace tolvo {
namespace {

using testing::libraryCall;
using testing::member;
using testing::reply;
namespace fs = std::filesystem;

std::string proppatch(const std::string& value) {
    return "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:x=\"urn:x\"><D:set><D:prop><x:n>" + value +
           "</x:n></D:prop></D:set></D:propertyupdate>";
}

// propertyValue is the InnerXML of the property x:n stored under a hosted path, "" if none.
std::string propertyValue(testing::served& s, const std::string& hosted) {
    auto list = s.store->props->list(pathKey(hosted));   // held: the loop must not outlive it
    for (const auto& p : *list)
        if (p.XMLName.Local == "n") return p.InnerXML;
    return "";
}

void setProperty(testing::served& s, const std::string& hosted, const std::string& value) {
    auto rec = s.call("PROPPATCH", "/dav/" + hosted, proppatch(value));
    ASSERT_EQ(rec.status, 207) << rec.body;
    ASSERT_EQ(propertyValue(s, hosted), value);
}

std::map<std::string, std::string> filesUnder(const testing::hostedFolder& h, const std::string& rel) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(h.at(rel), ec)) {
        auto name = fs::relative(e.path(), h.path).string();
        if (rel == "." && name.starts_with(".tolvo-server")) continue;
        out[name] = e.is_regular_file() ? h.read(name) : "<dir>";
    }
    return out;
}

std::string trashPost(const std::string& path) { return "{\"path\":" + json::quote(path) + "}"; }
std::string idBody(const std::string& id) { return "{\"id\":\"" + id + "\"}"; }

// everything is what a failed operation must leave exactly as it found it.
struct everything {
    std::string libraryFile, propertiesFile, libraryMemory, propertiesMemory;
    std::map<std::string, std::string> hosted, trashed;
    std::vector<std::string> stages;
    bool operator==(const everything&) const = default;
};

everything capture(testing::served& s) {
    everything e;
    e.libraryFile = s.folder.read(".tolvo-server/library.json");
    e.propertiesFile = s.folder.read(".tolvo-server/properties.json");
    {
        std::lock_guard lock(s.store->library->mu);
        auto& lib = *s.store->library;
        e.libraryMemory = json::encode(libraryFile{*lib.collections, *lib.rundowns, *lib.trash}).value;
    }
    {
        std::lock_guard lock(s.store->props->mu);
        e.propertiesMemory = encodeProperties(*s.store->props->items).value;
    }
    e.hosted = filesUnder(s.folder, ".");
    e.trashed = filesUnder(s.folder, ".tolvo-server/trash");
    e.stages = s.folder.stageEntries();
    return e;
}

// checkInvariant: every entry has its trash file, every trash file its entry, and the
// store on disk holds what memory holds.
void checkInvariant(testing::served& s) {
    std::set<std::string> files;
    for (auto& [name, content] : filesUnder(s.folder, ".tolvo-server/trash")) files.insert(fs::path(name).filename());
    std::set<std::string> entries;
    for (auto& [id, e] : *s.store->library->trash) {
        entries.insert(id);
        EXPECT_EQ(e.ID, id);
    }
    EXPECT_EQ(files, entries);
    auto [onDisk, err] = json::parse(s.folder.read(".tolvo-server/library.json"));
    if (!err) {
        auto* t = onDisk.find("trash");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->members.size(), entries.size());
    }
    EXPECT_TRUE(s.folder.stageEntries().empty());
}

TEST(trash, referenceTestFindsPathsAtAnyDepth) {
    struct { std::string items, path; bool refers; } cases[] = {
        {"[{\"path\":\"media/a.mov\"}]", "media/a.mov", true},
        {"[{\"x\":{\"y\":[{\"tricasterPath\":\"media/a.mov\"}]}}]", "media/a.mov", true},
        {"[[[{\"deep\":[{\"path\":\"media/a.mov\"}]}]]]", "media/a.mov", true},
        {"[{\"path\":\"MEDIA/A.MOV\"}]", "media/a.mov", true},
        {"[{\"path\":\"Media/Cafe\\u0301.mov\"}]", "media/caf\xc3\xa9.mov", true},
        {"[{\"path\":\"media//./a.mov\"}]", "media/a.mov", true},
        {"[{\"path\":\"media/x/../a.mov/\"}]", "media/a.mov", true},
        {"[{\"path\":\"/media/a.mov\"}]", "media/a.mov", false},
        {"[{\"Path\":\"media/a.mov\"}]", "media/a.mov", false},
        {"[{\"path\":[\"media/a.mov\"]}]", "media/a.mov", false},
        {"[\"media/a.mov\"]", "media/a.mov", false},
        {"[{\"path\":\"media/a.mo\"}]", "media/a.mov", false},
        {"[{\"path\":1}]", "media/a.mov", false},
        {"[{\"path\":\"media/a.mov\"", "media/a.mov", false},
        {"", "media/a.mov", false},
        {"[{\"path\":\"other\"},{\"path\":\"media/a.mov\"}]", "media/a.mov", true},
        {"[{\"pa\\u0074h\" : \"media\\/a.mov\"}]", "media/a.mov", true},
        {"[{\"path\":{\"path\":\"media/a.mov\"}}]", "media/a.mov", true},
        {"[{\"x\":\"path\",\"y\":\"media/a.mov\"}]", "media/a.mov", false},
        {"[\"path\",\"media/a.mov\"]", "media/a.mov", false},
        {"[{\"path\":\"x\\\"\",\"q\":\"media/a.mov\"}]", "media/a.mov", false},
        {"[{\"note\":\"\\\"path\\\":\",\"path\":\"MEDIA/A.MOV\"}]", "media/a.mov", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.items);
        EXPECT_EQ(rundownContainsPath(json::raw{tc.items}, tc.path), tc.refers);
        auto [v, err] = json::parse(tc.items);
        EXPECT_EQ(!err && containsPath(v, pathKey(tc.path)), tc.refers);
    }
    struct { std::string in, want; } clean[] = {
        {"", "."}, {"a//b", "a/b"}, {"./a/./b/", "a/b"}, {"a/b/../c", "a/c"}, {"../a", "../a"}, {"/../a", "/a"},
        {"/a//b/", "/a/b"}, {"a/..", "."}, {"/", "/"}, {"a/b/../../..", ".."},
    };
    for (const auto& tc : clean) EXPECT_EQ(cleanLexical(tc.in), tc.want) << tc.in;
}

TEST(trash, sharedRundownKeepsItsMediaUntilUnshared) {
    testing::served s;
    s.folder.write("media/a.mov", "aaaa");
    s.folder.write("media/b.mov", "bb");
    auto create = [&](std::string name, std::string extra) {
        auto rec = libraryCall(s, "POST", "rundowns",
                               "{\"name\":" + json::quote(name) + ",\"kind\":\"rundown\"" + extra + "}");
        EXPECT_EQ(rec.status, 200) << rec.body;
        return member(*reply(rec).find("playlist"), "id");
    };
    auto show = create("Evening \"News\"", ",\"items\":[{\"group\":{\"clips\":[{\"path\":\"Media/A.mov\"}]}}]");
    create("Files only", ",\"items\":[],\"mediaFiles\":[{\"path\":\"media/b.mov\"}]");
    create("Rooted", ",\"items\":[{\"path\":\"/media/b.mov\"}]");

    auto refused = libraryCall(s, "POST", "trash", trashPost("media/a.mov"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, "media is referenced by shared rundown \"Evening \\\"News\\\"\": file already exists\n");
    EXPECT_EQ(s.folder.read("media/a.mov"), "aaaa");
    EXPECT_FALSE(s.folder.exists(".tolvo-server/trash"));
    EXPECT_EQ(libraryCall(s, "POST", "trash", trashPost("media/b.mov")).status, 200);

    ASSERT_EQ(libraryCall(s, "DELETE", "rundowns", idBody(show)).status, 204);
    auto ok = libraryCall(s, "POST", "trash", trashPost("media/a.mov"));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_FALSE(s.folder.exists("media/a.mov"));
    checkInvariant(s);
}

TEST(trash, badPathsAnswerTheirErrors) {
    testing::served s;
    s.folder.write("media/a.mov", "a");
    fs::create_symlink(s.folder.at("media/a.mov"), s.folder.at("media/link.mov"));
    fs::create_directory_symlink(s.folder.at("media"), s.folder.at("linked"));
    struct { std::string path; int status; std::string text; } cases[] = {
        {"", 400, "invalid argument"},
        {"/media/a.mov", 400, "invalid argument"},
        {"media/../media/a.mov", 400, "invalid argument"},
        {".tolvo-server/volume", 400, "invalid argument"},
        {"media", 400, "permission denied"},
        {"media/", 400, "permission denied"},
        {"media/link.mov", 400, "permission denied"},
        {"linked/a.mov", 400, "permission denied"},
        {"media/missing.mov", 404, ""},
        {"media/a.mov/x", 500, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        auto rec = libraryCall(s, "POST", "trash", trashPost(tc.path));
        EXPECT_EQ(rec.status, tc.status) << rec.body;
        if (!tc.text.empty()) {
            EXPECT_EQ(rec.body, tc.text + "\n");
        }
    }
    EXPECT_EQ(s.folder.read("media/a.mov"), "a");
    EXPECT_TRUE(s.store->library->trash->empty());
    EXPECT_TRUE(s.svc->writes.empty());
}

// One file's life through the trash, step by step, with the state after each step.
TEST(trash, scriptTrashRestoreAndDeleteForGood) {
    testing::served s;
    s.store->library->now = testing::stepClock;
    s.folder.write("media/Clip.mov", "clip-bytes");
    s.folder.write("media/other.mov", "other");
    s.folder.write("keep/x.mov", "x");
    setProperty(s, "media/Clip.mov", "clip-prop");
    ASSERT_FALSE(s.store->props->update([](propertyMap& m) {
        m["media/clip.mov"] = std::make_shared<propertyList>(
            propertyList{*m["media/clip.mov"]->begin(), webdav::Property{catalogProperty, "", "catalog"}});
        return error();
    }));
    std::string clipID, otherID, lostID;
    auto expectAt = [&](const std::string& hosted, const std::string& content) {
        EXPECT_EQ(s.folder.read(hosted), content) << hosted;
    };
    struct step {
        std::string name;
        std::function<http::recorder()> run;
        int status;
        std::string text;
        std::function<void(const http::recorder&)> after;
    };
    step steps[] = {
        {"trash the clip", [&] { return libraryCall(s, "POST", "trash", trashPost("media/Clip.mov")); }, 200, "",
         [&](const http::recorder& r) {
             auto e = reply(r);
             clipID = member(e, "id");
             EXPECT_EQ(member(e, "path"), "media/Clip.mov");
             EXPECT_EQ(member(e, "name"), "Clip.mov");
             EXPECT_EQ(member(e, "size"), "10");
             EXPECT_FALSE(s.folder.exists("media/Clip.mov"));
             expectAt(".tolvo-server/trash/" + clipID, "clip-bytes");
             EXPECT_EQ(propertyValue(s, "media/Clip.mov"), "");
             EXPECT_EQ(propertyValue(s, ".tolvo-server/trash/" + clipID), "clip-prop");
             EXPECT_EQ(s.store->props->list(pathKey(trashFilePath(clipID)))->size(), 2u);
             auto listing = s.call("PROPFIND", "/dav/media/", "", {{"Depth", "1"}});
             EXPECT_EQ(listing.body.find("Clip.mov"), std::string::npos);
             EXPECT_NE(listing.body.find("other.mov"), std::string::npos);
             EXPECT_EQ(fs::status(s.folder.at(".tolvo-server/trash")).permissions() & fs::perms::all,
                       fs::perms::owner_all);
         }},
        {"trash another", [&] { return libraryCall(s, "POST", "trash", trashPost("media/other.mov")); }, 200, "",
         [&](const http::recorder& r) {
             otherID = member(reply(r), "id");
             auto items = reply(libraryCall(s, "GET", "trash")).find("items")->items;
             ASSERT_EQ(items.size(), 2u);
             EXPECT_EQ(member(items[0], "id"), otherID);   // newest first
             EXPECT_EQ(member(items[1], "id"), clipID);
         }},
        {"restore onto an occupied path", [&] {
             s.folder.write("media/Clip.mov", "newcomer");
             return libraryCall(s, "PUT", "trash", idBody(clipID));
         }, 409, "file already exists",
         [&](const http::recorder&) {
             expectAt("media/Clip.mov", "newcomer");
             expectAt(".tolvo-server/trash/" + clipID, "clip-bytes");
             fs::remove(s.folder.at("media/Clip.mov"));
         }},
        {"restore the clip", [&] { return libraryCall(s, "PUT", "trash", idBody(clipID)); }, 200, "",
         [&](const http::recorder& r) {
             EXPECT_EQ(member(reply(r), "id"), clipID);
             EXPECT_EQ(member(reply(r), "path"), "media/Clip.mov");
             expectAt("media/Clip.mov", "clip-bytes");
             EXPECT_EQ(propertyValue(s, "media/Clip.mov"), "clip-prop");
             EXPECT_EQ(s.store->props->list("media/clip.mov")->size(), 2u);   // the catalog came back too
             EXPECT_FALSE(s.folder.exists(".tolvo-server/trash/" + clipID));
         }},
        {"restore it again", [&] { return libraryCall(s, "PUT", "trash", idBody(clipID)); }, 404,
         "file does not exist", nullptr},
        {"restore into a removed folder", [&] {
             fs::remove_all(s.folder.at("media"));
             return libraryCall(s, "PUT", "trash", idBody(otherID));
         }, 404, "",
         [&](const http::recorder&) {
             EXPECT_EQ(s.store->library->trash->count(otherID), 1u);
             expectAt(".tolvo-server/trash/" + otherID, "other");
             EXPECT_FALSE(s.folder.exists("media"));
         }},
        {"delete an entry whose file has vanished", [&] {
             s.folder.write("lost.mov", "lost");
             setProperty(s, "lost.mov", "lost-prop");
             lostID = member(reply(libraryCall(s, "POST", "trash", trashPost("lost.mov"))), "id");
             fs::remove(s.folder.at(".tolvo-server/trash/" + lostID));   // by hand, outside the server
             return s.call("DELETE", "/tolvo-media/v1/library/trash?id=" + lostID);
         }, 204, "",
         [&](const http::recorder&) {
             EXPECT_EQ(s.store->library->trash->count(lostID), 0u);
             EXPECT_TRUE(s.store->props->list(pathKey(trashFilePath(lostID)))->empty());
         }},
        {"delete without id", [&] { return s.call("DELETE", "/tolvo-media/v1/library/trash"); }, 400,
         "Trash item identifier required", nullptr},
        {"delete an unknown id", [&] { return s.call("DELETE", "/tolvo-media/v1/library/trash?id=nope"); }, 404,
         "file does not exist", nullptr},
        {"delete for good", [&] { return s.call("DELETE", "/tolvo-media/v1/library/trash?id=" + otherID); }, 204, "",
         [&](const http::recorder& r) {
             EXPECT_EQ(r.body, "");
             EXPECT_FALSE(s.folder.exists(".tolvo-server/trash/" + otherID));
             EXPECT_TRUE(s.store->props->list(pathKey(trashFilePath(otherID)))->empty());
             EXPECT_TRUE(s.store->library->trash->empty());
             EXPECT_TRUE(filesUnder(s.folder, ".tolvo-server/trash").empty());
         }},
        {"restore after deletion", [&] { return libraryCall(s, "PUT", "trash", idBody(otherID)); }, 404,
         "file does not exist", nullptr},
    };
    for (auto& st : steps) {
        SCOPED_TRACE(st.name);
        auto r = st.run();
        EXPECT_EQ(r.status, st.status) << r.body;
        if (!st.text.empty()) {
            EXPECT_EQ(r.body, st.text + "\n");
        }
        if (st.after) st.after(r);
        checkInvariant(s);
        EXPECT_TRUE(s.svc->writes.empty());
    }
    expectAt("keep/x.mov", "x");
    testing::reopen(s);
    checkInvariant(s);
    EXPECT_EQ(s.folder.read(".tolvo-server/properties.json").find("trash"), std::string::npos);
}

// A running change of the same media (a WebDAV request holds its path) keeps the trash
// away from it, in both directions.
TEST(trash, heldReservationAnswers423) {
    testing::served s;
    s.folder.write("media/a.mov", "a");
    s.folder.write("media/b.mov", "b");
    auto moved = libraryCall(s, "POST", "trash", trashPost("media/b.mov"));
    ASSERT_EQ(moved.status, 200);
    auto bID = member(reply(moved), "id");
    // Keys as the WebDAV policy reserves them: the path keys of its hosted paths.
    for (std::string held : {pathKey("Media/A.mov"), pathKey("MEDIA"), std::string(".")}) {
        SCOPED_TRACE(held);
        ASSERT_TRUE(s.svc->writes.reserve({held}));
        auto rec = libraryCall(s, "POST", "trash", trashPost("media/a.mov"));
        EXPECT_EQ(rec.status, 423);
        EXPECT_EQ(rec.body, "Another operation is modifying this media\n");
        EXPECT_EQ(s.folder.read("media/a.mov"), "a");
        s.svc->writes.release({held});
    }
    ASSERT_TRUE(s.svc->writes.reserve({"media/b.mov"}));
    auto rec = libraryCall(s, "PUT", "trash", idBody(bID));
    EXPECT_EQ(rec.status, 423);
    EXPECT_EQ(rec.body, "Another operation is modifying this media\n");
    EXPECT_EQ(s.store->library->trash->count(bID), 1u);
    s.svc->writes.release({"media/b.mov"});
    // Unrelated reservations do not get in the way, and the trash keeps none of its own.
    ASSERT_TRUE(s.svc->writes.reserve({"media/c.mov"}));
    EXPECT_EQ(libraryCall(s, "PUT", "trash", idBody(bID)).status, 200);
    EXPECT_EQ(libraryCall(s, "POST", "trash", trashPost("media/a.mov")).status, 200);
    s.svc->writes.release({"media/c.mov"});
    EXPECT_TRUE(s.svc->writes.empty());
    checkInvariant(s);
}

TEST(trash, moveBackNeverReplaces) {
    testing::served s;
    s.folder.write(".tolvo-server/trash/abc", "trashed");
    s.folder.write("media/a.mov", "occupant");
    auto err = moveBack(*s.store->root, ".tolvo-server/trash/abc", "media/a.mov");
    EXPECT_TRUE(err.is(errExist));
    EXPECT_EQ(err.text(), "file already exists");
    EXPECT_EQ(s.folder.read("media/a.mov"), "occupant");
    EXPECT_EQ(s.folder.read(".tolvo-server/trash/abc"), "trashed");
    EXPECT_EQ(moveBack(*s.store->root, ".tolvo-server/trash/abc", "gone/a.mov").kind(), errKind::notExist);
    EXPECT_FALSE(moveBack(*s.store->root, ".tolvo-server/trash/abc", "media/b.mov"));
    EXPECT_EQ(s.folder.read("media/b.mov"), "trashed");
}

// fileSizeLimit makes every write past maxBytes fail with EFBIG, also for root: so one
// store's file can be made to fail while the other's still fits.
class fileSizeLimit {
public:
    explicit fileSizeLimit(rlim_t maxBytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        previous = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower{maxBytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~fileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, previous);
    }

private:
    rlimit old{};
    void (*previous)(int) = nullptr;
};

// Each operation's later steps fail in turn (the property store, then the library);
// what was done before is undone and everything is as it was.
TEST(trash, failedStepsLeaveEverythingAsBefore) {
    constexpr rlim_t limit = 16384;
    const std::string bulk(2 * limit, 'z');
    enum class op { trash, restore, remove };
    struct { std::string name; op which; bool bigLibrary; } cases[] = {
        {"trash, properties fail", op::trash, false},   {"trash, library fails", op::trash, true},
        {"restore, properties fail", op::restore, false}, {"restore, library fails", op::restore, true},
        {"delete, properties fail", op::remove, false}, {"delete, library fails", op::remove, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        testing::served s;
        s.folder.write("media/a.mov", "precious");
        s.folder.write("media/warm.mov", "w");
        setProperty(s, "media/a.mov", "a-prop");
        // A first trip through the trash creates its folder, so it can be compared.
        auto warm = libraryCall(s, "POST", "trash", trashPost("media/warm.mov"));
        ASSERT_EQ(warm.status, 200);
        std::string id;
        if (tc.which != op::trash) {
            auto rec = libraryCall(s, "POST", "trash", trashPost("media/a.mov"));
            ASSERT_EQ(rec.status, 200);
            id = member(reply(rec), "id");
        }
        if (tc.bigLibrary) {
            ASSERT_EQ(libraryCall(s, "POST", "rundowns",
                                  "{\"name\":\"Bulk\",\"kind\":\"rundown\",\"items\":[\"" + bulk + "\"]}")
                          .status,
                      200);
        } else {
            s.folder.write("media/bulk.mov", "b");
            setProperty(s, "media/bulk.mov", bulk);
        }
        auto before = capture(s);
        ASSERT_FALSE(before.trashed.empty());
        http::recorder rec;
        {
            fileSizeLimit small(limit);
            switch (tc.which) {
            case op::trash: rec = libraryCall(s, "POST", "trash", trashPost("media/a.mov")); break;
            case op::restore: rec = libraryCall(s, "PUT", "trash", idBody(id)); break;
            case op::remove: rec = s.call("DELETE", "/tolvo-media/v1/library/trash?id=" + id); break;
            }
            if (tc.bigLibrary) {
                auto coll = libraryCall(s, "POST", "collections", "{\"name\":\"C\",\"kind\":\"manual\"}");
                EXPECT_EQ(coll.status, 500);
                EXPECT_EQ(coll.body, "Could not save the shared media library: File too large\n");
            }
        }
        EXPECT_EQ(rec.status, 500) << rec.body;
        EXPECT_NE(rec.body.find("too large"), std::string::npos) << rec.body;   // EFBIG
        // The body names the client's own path, never the stage or trash entry it failed on.
        EXPECT_NE(rec.body.find("\"media/a.mov\""), std::string::npos) << rec.body;
        EXPECT_EQ(rec.body.find(".tolvo-server"), std::string::npos) << rec.body;
        EXPECT_TRUE(capture(s) == before);
        checkInvariant(s);
        EXPECT_TRUE(s.svc->writes.empty());
        // Without the limit the same operation succeeds.
        switch (tc.which) {
        case op::trash: EXPECT_EQ(libraryCall(s, "POST", "trash", trashPost("media/a.mov")).status, 200); break;
        case op::restore: EXPECT_EQ(libraryCall(s, "PUT", "trash", idBody(id)).status, 200); break;
        case op::remove: EXPECT_EQ(s.call("DELETE", "/tolvo-media/v1/library/trash?id=" + id).status, 204); break;
        }
        checkInvariant(s);
    }
}

// where finds every file by its content: at a hosted path or in the trash, with the
// property that was set on it.
struct located {
    std::string hosted;   // the hosted path or the trash file's path
    std::string prop;
};
std::map<std::string, std::vector<located>> locateAll(testing::served& s) {
    std::map<std::string, std::vector<located>> out;
    auto add = [&](const std::map<std::string, std::string>& files) {
        for (auto& [path, content] : files)
            if (content != "<dir>") out[content].push_back({path, propertyValue(s, path)});
    };
    add(filesUnder(s.folder, "."));
    add(filesUnder(s.folder, ".tolvo-server/trash"));
    return out;
}

// Clients trash, restore and move the same few files at once. Without the trash's
// reservation a MOVE could land on a path a restore has just filled, and a file or its
// properties would be lost; here every file ends in exactly one place with its property.
TEST(trash, concurrencyTrashRestoreAndMovesKeepEveryFile) {
    testing::served s;
    const std::vector<std::string> names = {"clips/a.mov", "clips/b.mov", "clips/c.mov", "clips/d.mov"};
    for (std::size_t i = 0; i < 3; i++) {
        s.folder.write(names[i], "content-" + std::to_string(i));
        setProperty(s, names[i], "prop-" + std::to_string(i));
    }
    constexpr int threads = 5, steps = 40;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(7 + t);
            for (int i = 0; i < steps; i++) {
                auto name = names[rng() % names.size()];
                switch (rng() % 3) {
                case 0: libraryCall(s, "POST", "trash", trashPost(name)); break;
                case 1: {
                    auto listed = reply(libraryCall(s, "GET", "trash"));
                    auto* items = listed.find("items");
                    if (!items || items->items.empty()) break;
                    libraryCall(s, "PUT", "trash", idBody(member(items->items[rng() % items->items.size()], "id")));
                    break;
                }
                case 2:
                    s.call("MOVE", "/dav/" + name, "",
                           {{"Destination", "/dav/" + names[rng() % names.size()]}, {"Overwrite", "F"}});
                    break;
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    auto found = locateAll(s);
    ASSERT_EQ(found.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
        auto& where = found["content-" + std::to_string(i)];
        ASSERT_EQ(where.size(), 1u) << i;
        EXPECT_EQ(where[0].prop, "prop-" + std::to_string(i)) << where[0].hosted;
    }
    checkInvariant(s);
    EXPECT_TRUE(s.svc->writes.empty());
}

// spinFor busy-waits, so that two racing threads start their calls at varied offsets.
void spinFor(std::chrono::microseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// race runs a and b on two threads, each after its own random delay of up to 300 µs.
void race(std::mt19937& rng, const std::function<void()>& a, const std::function<void()>& b) {
    auto da = std::chrono::microseconds(rng() % 300), db = std::chrono::microseconds(rng() % 300);
    std::thread ta([&] {
        spinFor(da);
        a();
    });
    std::thread tb([&] {
        spinFor(db);
        b();
    });
    ta.join();
    tb.join();
}

// A MOVE that must not overwrite (Overwrite F) races a restore onto its destination.
// Both hold the path, so one goes first and the other sees the result: no file is
// ever replaced, and each keeps its property.
TEST(trash, concurrencyMoveBesideRestoreNeverLosesAFile) {
    testing::served s;
    std::mt19937 rng(11);
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        auto src = "clips/src" + std::to_string(round) + ".mov", dst = "clips/dst" + std::to_string(round) + ".mov";
        s.folder.write(src, "moved-" + std::to_string(round));
        s.folder.write(dst, "restored-" + std::to_string(round));
        setProperty(s, src, "src-prop");
        setProperty(s, dst, "dst-prop");
        auto trashed = libraryCall(s, "POST", "trash", trashPost(dst));
        ASSERT_EQ(trashed.status, 200);
        auto id = member(reply(trashed), "id");
        int moveStatus = 0, restoreStatus = 0;
        race(rng,
             [&] {
                 moveStatus = s.call("MOVE", "/dav/" + src, "", {{"Destination", "/dav/" + dst}, {"Overwrite", "F"}})
                                  .status;
             },
             [&] { restoreStatus = libraryCall(s, "PUT", "trash", idBody(id)).status; });
        auto found = locateAll(s);
        auto& moved = found["moved-" + std::to_string(round)];
        auto& restored = found["restored-" + std::to_string(round)];
        ASSERT_EQ(moved.size(), 1u) << moveStatus << " " << restoreStatus;
        ASSERT_EQ(restored.size(), 1u) << moveStatus << " " << restoreStatus;
        EXPECT_EQ(moved[0].prop, "src-prop");
        EXPECT_EQ(restored[0].prop, "dst-prop");
        checkInvariant(s);
    }
    EXPECT_TRUE(s.svc->writes.empty());
}

// A program outside the server creates a file where a trashed one used to be while a
// client restores it: the restore either comes first or answers 409 and keeps its entry;
// it never replaces what the outsider wrote.
TEST(trash, concurrencyRestoreBesideOutsideWriterNeverReplaces) {
    testing::served s;
    std::mt19937 rng(5);
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        auto name = "clips/f" + std::to_string(round) + ".mov";
        s.folder.write(name, "trashed-" + std::to_string(round));
        setProperty(s, name, "prop");
        auto rec = libraryCall(s, "POST", "trash", trashPost(name));
        ASSERT_EQ(rec.status, 200);
        auto id = member(reply(rec), "id");
        int status = 0;
        bool outsiderWrote = false;
        race(rng, [&] { status = libraryCall(s, "PUT", "trash", idBody(id)).status; },
             [&] {
                 int fd = ::open(s.folder.at(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                 if (fd < 0) return;
                 outsiderWrote = ::write(fd, "outside", 7) == 7;
                 ::close(fd);
             });
        auto found = locateAll(s);
        auto& trashed = found["trashed-" + std::to_string(round)];
        ASSERT_EQ(trashed.size(), 1u) << status;
        EXPECT_EQ(trashed[0].prop, "prop");
        EXPECT_EQ(status == 200, trashed[0].hosted == name) << status;
        EXPECT_EQ(status == 409, outsiderWrote) << status;
        if (outsiderWrote) {
            EXPECT_EQ(s.folder.read(name), "outside");
            EXPECT_EQ(s.store->library->trash->count(id), 1u);
        }
        checkInvariant(s);
    }
}

}  // namespace
}  // namespace tolvo
