#include "main.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;

std::string validLine(std::string_view extra = "") {
    return "{\"Folder\":\"/srv/media\",\"Address\":\"127.0.0.1\",\"Port\":8443,\"Username\":\"u\",\"Password\":\"p\","
           "\"VolumeID\":\"" + std::string(testing::testVolumeID) + "\"" + std::string(extra) + "}\n";
}

TEST(events, configDecodingAndValidation) {
    std::string vol(testing::testVolumeID);
    struct { std::string line; bool ok; } cases[] = {
        {validLine(), true},
        {"  " + validLine(",\"Unknown\":[1,2]"), true},
        {"{\"folder\":\"/a\",\"ADDRESS\":\"10.0.0.5\",\"port\":1,\"username\":\"u\",\"password\":\"p\",\"volumeid\":\"" + vol + "\"}\n", true},
        {validLine(",\"AllowHTTP\":true"), true},
        {"{\"Folder\":\"/a\",\"Address\":\"::ffff:10.0.0.5\",\"Port\":65535,\"Username\":\"u\",\"Password\":\"p\",\"VolumeID\":\"" + vol + "\"}\n", true},
        {validLine(",\"Port\":\"8443\""), false},
        {validLine(",\"Port\":0"), false},
        {validLine(",\"Port\":65536"), false},
        {validLine(",\"Port\":80.5"), false},
        {validLine(",\"Folder\":\"srv/media\""), false},
        {validLine(",\"Folder\":\"\""), false},
        {validLine(",\"Password\":\"\""), false},
        {validLine(",\"Username\":\"\""), false},
        {validLine(",\"VolumeID\":\"" + vol.substr(1) + "\""), false},
        {validLine(",\"VolumeID\":\"" + vol + "x\""), false},
        {validLine(",\"Address\":\"localhost\""), false},
        {validLine(",\"Address\":\"::1\""), false},
        {validLine(",\"Address\":\"fe80::1%eth0\""), false},
        {validLine(",\"Address\":\"::ffff:10.0.0.5%eth0\""), false},
        {validLine(",\"AllowHTTP\":\"yes\""), false},
        {"[1]\n", false},
        {"{\"Folder\":\n", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        auto [cfg, err] = decodeConfig(tc.line);
        EXPECT_EQ(!err, tc.ok);
        if (err) {
            EXPECT_EQ(err.text(), "invalid folder, bind address, port or credentials");
        }
    }
    auto [cfg, err] = decodeConfig("{\"folder\":\"/x\",\"FOLDER\":\"/y\",\"Address\":\"1.2.3.4\",\"Port\":2,"
                                   "\"Username\":\"u\",\"Password\":\"p\",\"VolumeID\":\"" + vol + "\"}");
    ASSERT_FALSE(err);
    EXPECT_EQ(cfg.Folder, "/y");   // the last of the members that match wins
}

// feed writes text into a pipe and closes it unless keepOpen, returning the read end.
struct pipeInput {
    int fds[2];
    explicit pipeInput(const std::string& text, bool keepOpen = false) {
        EXPECT_EQ(::pipe(fds), 0);
        writer = std::thread([this, text, keepOpen] {
            std::size_t done = 0;
            while (done < text.size()) {
                auto n = ::write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            if (!keepOpen) closeWrite();
        });
    }
    void closeWrite() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    ~pipeInput() {
        writer.join();
        closeWrite();
        ::close(fds[0]);
    }
    std::thread writer;
};

TEST(events, configLineLimit) {
    std::string exact = "{\"a\":\"" + std::string(65536 - 9, 'x') + "\"}\n";
    ASSERT_EQ(exact.size(), 65536u);
    struct { std::string input; bool ok; } cases[] = {
        {exact, true},
        {exact.substr(0, exact.size() - 1) + " \n", false},   // the newline lands at byte 65,537
        {"{}", false},                                        // no newline before the end
        {"", false},
        {"{}\n{\"second\":1}\n", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.input.size());
        pipeInput p(tc.input);
        inputReader in(p.fds[0]);
        auto [line, err] = in.readLine();
        EXPECT_EQ(!err, tc.ok);
        if (err) {
            EXPECT_EQ(err.text(), "could not read server configuration");
        }
        if (!err) {
            EXPECT_EQ(line.back(), '\n');
            in.drain();
        }
    }
}

TEST(events, eventLinesAreCompactSortedAndEscaped) {
    EXPECT_EQ(listeningEvent(), "{\"event\":\"listening\"}\n");
    EXPECT_EQ(statsEvent(3, 1), "{\"connections\":3,\"event\":\"stats\",\"transfers\":1}\n");
    EXPECT_EQ(errorEvent("a & <b> \"c\"\n"),
              "{\"event\":\"error\",\"message\":\"a \\u0026 \\u003cb\\u003e \\\"c\\\"\\n\"}\n");
}

TEST(events, analyzerBesideExecutable) {
    EXPECT_EQ(analyzerPath("/opt/tolvo/bin/tolvo-server"), "/opt/tolvo/bin/ffmpeg");
    EXPECT_EQ(analyzerPath("/tolvo-server"), "/ffmpeg");
}

// startFailure runs the real executable with input and returns its output and status.
std::pair<std::string, int> startFailure(const std::string& input) {
    testing::child c({testing::serverPath()});
    c.writeInput(input);
    c.closeInput();
    auto out = c.restOfOutput(20s);
    return {out, c.wait(20s)};
}

TEST(events, executableReportsStartFailures) {
    testing::hostedFolder good;
    testing::hostedFolder wrongVolume;
    wrongVolume.write(".tolvo-server/volume", std::string(36, 'z'));
    testing::hostedFolder badProps;
    badProps.write(".tolvo-server/properties.json", "null");
    int port = testing::freePort();
    struct { std::string name, input, message; } cases[] = {
        {"no newline", "{}", "could not read server configuration"},
        {"invalid", "{\"Port\":\"1\"}\n", "invalid folder, bind address, port or credentials"},
        {"identity", testing::configLine(wrongVolume.path, port),
         "hosted storage identity does not match; reconnect the configured drive"},
        {"properties", testing::configLine(badProps.path, port), "invalid WebDAV properties file"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto [out, status] = startFailure(tc.input);
        EXPECT_EQ(out, errorEvent(tc.message));
        EXPECT_EQ(status, 1);
    }
    auto [out, status] = startFailure(testing::configLine(good.path + "/missing", port));
    EXPECT_TRUE(out.starts_with("{\"event\":\"error\",\"message\":\"")) << out;
    EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
    EXPECT_EQ(status, 1);
}

}  // namespace
}  // namespace tolvo
