#include "storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "durability.h"
#include "testing.h"

namespace tolvo {
namespace {

using testing::hostedFolder;

TEST(paths, diskPathKeepsCaseAndRefusesBadNames) {
    std::string long4096 = "/" + std::string(4095, 'a');   // one component of 4095 bytes
    std::string nested4096;
    while (nested4096.size() + 10 <= 4096) nested4096 += "/abcdefghi";
    nested4096 += "/" + std::string(4096 - nested4096.size() - 1, 'x');
    struct { std::string in, want; } cases[] = {   // want "": refused as invalid
        {"/", "."}, {"/Media/", "Media"}, {"/Media/Clip.MOV", "Media/Clip.MOV"},
        {"", ""}, {"Media", ""}, {"//Media", ""}, {"/Media//clip", ""}, {"/Media/./clip", ""},
        {"/Media/../clip", ""}, {"/Media//", ""},
        {"/.tolvo-server", ""}, {"/a/.TOLVO-SERVER/b", ""}, {"/a/.Tolvo-Server", ""},
        {"/.tolvo-serverx", ".tolvo-serverx"}, {"/.tolvo-server.bak", ".tolvo-server.bak"},
        {"/a/.tolvo-\xc5\xbf" "erver", ""},   // U+017F long s folds to s
        {"/clip.", ""}, {"/clip ", ""}, {"/...", ""}, {"/.clip", ".clip"}, {"/ clip", " clip"},
        {"/a\\b", ""}, {"/a:b", ""}, {"/a<b", ""}, {"/a>b", ""}, {"/a\"b", ""}, {"/a|b", ""}, {"/a?b", ""},
        {"/a*b", ""}, {"/a\tb", ""}, {"/a\x7f" "b", ""}, {"/caf\xc3\xa9", "caf\xc3\xa9"},
        {"/a\xc2\x85" "b", "a\xc2\x85" "b"},
        {"/con", ""}, {"/Con.txt", ""}, {"/CON.tar.gz", ""}, {"/com1", ""}, {"/lpt9.log", ""}, {"/Com3.mov", ""},
        {"/prn", ""}, {"/aux", ""}, {"/nul.x", ""}, {"/dir/NUL", ""},
        {"/\xc4\xb1" "con", "\xc4\xb1" "con"}, {"/co\xc5\x84", "co\xc5\x84"}, {"/Lpt5.x", ""},
        {"/COM0", "COM0"}, {"/com10", "com10"}, {"/console", "console"}, {"/aux_1", "aux_1"},
        {"/connect.txt", "connect.txt"}, {"/my.con", "my.con"},
        {long4096, long4096.substr(1)}, {long4096 + "b", ""}, {nested4096, nested4096.substr(1)},
        {"/bad\xff", ""}, {"/\xc3", ""}, {"/\xed\xa0\x80", ""},
    };
    ASSERT_EQ(nested4096.size(), 4096u);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.in.substr(0, 60));
        auto [got, err] = diskPath(tc.in);
        EXPECT_EQ(got, tc.want);
        EXPECT_EQ(err.kind() == errKind::invalid, tc.want.empty());
    }
}

TEST(paths, pathKeyLowersThenComposes) {
    EXPECT_EQ(pathKey("Media/Caf\xc3\xa9.mov"), pathKey("MEDIA/CAFE\xcc\x81.MOV"));
    EXPECT_EQ(pathKey("Media/Caf\xc3\xa9.mov"), "media/caf\xc3\xa9.mov");
    EXPECT_NE(pathKey("Stra\xc3\x9f" "e"), pathKey("STRASSE"));   // lower-casing, not full folding
    EXPECT_EQ(pathKey("."), ".");
}

TEST(paths, stageNamesAreFreshAndRecognised) {
    auto a = stageName(), b = stageName();
    EXPECT_NE(a, b);
    ASSERT_TRUE(a.starts_with(".tolvo-server/upload-"));
    EXPECT_EQ(a.size(), std::string(".tolvo-server/").size() + 39);
    EXPECT_TRUE(IsStage(a.substr(a.find('/') + 1)));
    std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    struct { std::string in; bool want; } cases[] = {
        {"upload-" + hex32, true}, {"upload-" + hex32.substr(1), false}, {"upload-" + hex32 + "0", false},
        {"upload-" + hex32.substr(1) + "g", false}, {"Upload-" + hex32, false},
        {".tolvo-server/upload-" + hex32, false}, {"upload-", false}, {"", false},
    };
    for (const auto& tc : cases) EXPECT_EQ(IsStage(tc.in), tc.want) << tc.in;
}

TEST(storage, openChecksVolumeIdentity) {
    struct { std::string name; std::function<void(const hostedFolder&)> setup; } cases[] = {
        {"newline after identity", [](auto& h) { h.write(".tolvo-server/volume", std::string(testing::testVolumeID) + "\n"); }},
        {"other identity", [](auto& h) { h.write(".tolvo-server/volume", std::string(36, 'x')); }},
        {"no state directory", [](auto& h) { std::filesystem::remove_all(h.at(".tolvo-server")); }},
        {"volume is a link", [](auto& h) {
             h.write("real-volume", testing::testVolumeID);
             std::filesystem::remove(h.at(".tolvo-server/volume"));
             std::filesystem::create_symlink(h.at("real-volume"), h.at(".tolvo-server/volume"));
         }},
        {"state directory is a link", [](auto& h) {
             std::filesystem::rename(h.at(".tolvo-server"), h.at("elsewhere"));
             std::filesystem::create_directory_symlink(h.at("elsewhere"), h.at(".tolvo-server"));
         }},
        {"volume is a directory", [](auto& h) {
             std::filesystem::remove(h.at(".tolvo-server/volume"));
             h.mkdir(".tolvo-server/volume");
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        hostedFolder h;
        tc.setup(h);
        auto [s, err] = openStorage(h.path, testing::testVolumeID);
        EXPECT_EQ(err.text(), "hosted storage identity does not match; reconnect the configured drive");
        EXPECT_EQ(s, nullptr);
    }
    hostedFolder bare;
    std::filesystem::remove_all(bare.at(".tolvo-server"));
    openStorage(bare.path, testing::testVolumeID);
    EXPECT_FALSE(bare.exists(".tolvo-server"));   // never created by the server
    auto missing = openStorage(bare.path + "/missing", testing::testVolumeID);
    EXPECT_EQ(missing.err.kind(), errKind::notExist);
}

TEST(storage, openSweepsOnlyStageEntries) {
    hostedFolder h;
    std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    h.write(".tolvo-server/upload-" + hex32, "partial");
    h.write(".tolvo-server/upload-" + std::string(32, 'f') + "/deep/file", "x");
    std::string keep[] = {"upload-" + hex32.substr(1), "upload-" + hex32 + "0", "upload-" + hex32.substr(1) + "z",
                          "keep.txt"};
    for (auto& k : keep) h.write(".tolvo-server/" + k, "x");
    auto [s, err] = openStorage(h.path, testing::testVolumeID);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(h.exists(".tolvo-server/upload-" + hex32));
    EXPECT_FALSE(h.exists(".tolvo-server/upload-" + std::string(32, 'f')));
    for (auto& k : keep) EXPECT_TRUE(h.exists(".tolvo-server/" + k)) << k;
}

TEST(storage, checkRefusesLinksAndNoticesReplacement) {
    hostedFolder h;
    h.write("media/clip.mov", "data");
    std::filesystem::create_directory_symlink(h.at("media"), h.at("linked"));
    std::filesystem::create_symlink(h.at("media/clip.mov"), h.at("media/alias.mov"));
    ::mkfifo(h.at("media/pipe").c_str(), 0600);
    auto [s, err] = openStorage(h.path, testing::testVolumeID);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(s->check("media/clip.mov").err);
    EXPECT_EQ(s->check("media/clip.mov").value.size, 4);
    EXPECT_TRUE(s->check(".").value.isDir());
    EXPECT_EQ(s->check("linked/clip.mov").err.kind(), errKind::permission);
    EXPECT_EQ(s->check("media/alias.mov").err.kind(), errKind::permission);
    EXPECT_EQ(s->check("media/pipe").err.kind(), errKind::permission);
    EXPECT_EQ(s->check("media/missing").err.kind(), errKind::notExist);
    auto below = s->check("media/clip.mov/x");
    EXPECT_TRUE(below.err);
    EXPECT_NE(below.err.kind(), errKind::notExist);   // the platform's not-a-directory error

    EXPECT_TRUE(s->available());
    std::filesystem::rename(h.path, h.path + "-moved");
    std::filesystem::create_directory(h.path);
    EXPECT_FALSE(s->available());
    EXPECT_TRUE(s->check(".").err.is(errStorageUnavailable));
    std::filesystem::remove(h.path);
    std::filesystem::rename(h.path + "-moved", h.path);
    EXPECT_TRUE(s->available());
}

TEST(storage, availableFollowsConfiguredLink) {
    hostedFolder h;
    testing::tempDir other;
    std::string link = other.at("link");
    std::filesystem::create_directory_symlink(h.path, link);
    auto [s, err] = openStorage(link, testing::testVolumeID);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(s->available());
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink(other.path, link);
    EXPECT_FALSE(s->available());
}

TEST(storage, replaceFileLeavesNoStage) {
    hostedFolder h;
    auto [s, err] = openStorage(h.path, testing::testVolumeID);
    ASSERT_FALSE(err);
    ASSERT_FALSE(replaceFile(*s->root, ".tolvo-server/state.json", "{}"));
    EXPECT_EQ(h.read(".tolvo-server/state.json"), "{}");
    struct stat st{};
    ::stat(h.at(".tolvo-server/state.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(replaceFile(*s->root, ".tolvo-server/missing-dir/x", "{}"));
    EXPECT_TRUE(h.stageEntries().empty());
}

}  // namespace
}  // namespace tolvo
