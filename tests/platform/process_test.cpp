#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tolvo {
namespace {

using namespace std::chrono_literals;

int openFDs() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
    return n;
}

bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// capped refuses a chunk that would take it past limit bytes.
class capped final : public Writer {
public:
    explicit capped(std::size_t limit) : limit(limit) {}
    std::string data;
    std::size_t limit;
    ioResult Write(std::span<const char> buf) override {
        if (data.size() + buf.size() > limit) return {0, newError("full")};
        data.append(buf.data(), buf.size());
        return {buf.size(), {}};
    }
};

// onFirst runs fn once the first output arrives, then keeps everything.
class onFirst final : public Writer {
public:
    explicit onFirst(std::function<void()> fn) : fn(std::move(fn)) {}
    std::string data;
    std::function<void()> fn;
    ioResult Write(std::span<const char> buf) override {
        data.append(buf.data(), buf.size());
        if (fn) std::exchange(fn, nullptr)();
        return {buf.size(), {}};
    }
};

proc::command sh(std::string script, std::vector<std::string> env = {}) {
    return {"/bin/sh", {"-c", std::move(script)}, std::move(env)};
}

TEST(process, drainsBothStreamsAndReportsTheExit) {
    int fds = openFDs();
    struct {
        std::string name, script;
        int exitStatus;
        std::size_t outBytes, logBytes;
    } cases[] = {
        {"clean", "printf out; printf log >&2", 0, 3, 3},
        {"exit 3", "printf out; exit 3", 3, 3, 0},
        {"large both", "head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2", 0, 1000000, 300000},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stringWriter out, log;
        auto o = proc::run(background(), sh(tc.script), &out, &log);
        EXPECT_TRUE(o.started);
        EXPECT_EQ(o.exitStatus, tc.exitStatus);
        EXPECT_EQ(o.signal, 0);
        EXPECT_TRUE(o.outComplete && o.logComplete);
        EXPECT_EQ(o.succeeded(), tc.exitStatus == 0);
        EXPECT_EQ(out.data.size(), tc.outBytes);
        EXPECT_EQ(log.data.size(), tc.logBytes);
    }
    EXPECT_EQ(openFDs(), fds);
    EXPECT_TRUE(noChildren());
}

TEST(process, startFailureIsReportedWithoutAChild) {
    int fds = openFDs();
    for (std::string path : {"/nonexistent/ffmpeg", "/etc/hostname", "/tmp"}) {
        SCOPED_TRACE(path);
        stringWriter out;
        auto o = proc::run(background(), {path, {}, {}}, &out, nullptr);
        EXPECT_FALSE(o.started);
        EXPECT_TRUE(o.startErr);
        EXPECT_FALSE(o.succeeded());
    }
    EXPECT_EQ(openFDs(), fds);
    EXPECT_TRUE(noChildren());
}

TEST(process, childGetsOnlyTheStandardDescriptorsAndTheGivenEnvironment) {
    // A descriptor opened without close-on-exec must still stay out of the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    stringWriter out;
    auto o = proc::run(background(), {"/bin/ls", {"-l", "/proc/self/fd/"}, {}}, &out, nullptr);
    ::close(leaked);
    ASSERT_TRUE(o.succeeded());
    // ls opens the listed directory itself as descriptor 3.
    EXPECT_NE(out.data.find(" 0 -> /dev/null"), std::string::npos) << out.data;
    EXPECT_NE(out.data.find(" 1 -> pipe:"), std::string::npos) << out.data;
    EXPECT_NE(out.data.find(" 2 -> /dev/null"), std::string::npos) << out.data;
    EXPECT_EQ(out.data.find(" 4 -> "), std::string::npos) << out.data;

    stringWriter env;
    ASSERT_TRUE(proc::run(background(), {"/usr/bin/env", {}, {"B=2", "A=1"}}, &env, nullptr).succeeded());
    EXPECT_EQ(env.data, "B=2\nA=1\n");
}

TEST(process, childStartsWithDefaultSignalsAndAnEmptyMask) {
    auto old = ::signal(SIGPIPE, SIG_IGN);   // as the server runs
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    stringWriter out;
    auto o = proc::run(background(), {"/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, {}}, &out, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::signal(SIGPIPE, old);
    ASSERT_TRUE(o.succeeded());
    // Only the standard signals count: the C library keeps its own real-time ones.
    auto mask = [&](std::string_view name) {
        auto at = out.data.find(std::string(name) + ":\t");
        EXPECT_NE(at, std::string::npos) << out.data;
        return std::stoull(out.data.substr(at + name.size() + 2, 16), nullptr, 16) & 0x7fffffffull;   // signals 1 to 31
    };
    EXPECT_EQ(mask("SigBlk"), 0u);
    EXPECT_EQ(mask("SigIgn"), 0u);
}

TEST(process, refusedOutputClosesThePipe) {
    capped out(100000);
    auto o = proc::run(background(), sh("exec head -c 1000000 /dev/zero"), &out, nullptr);
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.signal, SIGPIPE);
    EXPECT_FALSE(o.outComplete);
    EXPECT_LE(out.data.size(), 100000u);

    // Everything written, status 0, but a stream was cut: not a success.
    capped log(10);
    auto cut = proc::run(background(), sh("head -c 100000 /dev/zero >&2; exit 0"), nullptr, &log);
    EXPECT_EQ(cut.exitStatus, 0);
    EXPECT_FALSE(cut.logComplete);
    EXPECT_FALSE(cut.succeeded());
    EXPECT_TRUE(log.data.empty());
}

TEST(process, deadlineAndCancellationKillTheChild) {
    int fds = openFDs();
    auto start = clock::now();
    auto timed = withTimeout(background(), 200ms);
    stringWriter out;
    auto o = proc::run(timed.ctx, sh("exec sleep 30"), &out, nullptr);
    EXPECT_EQ(o.signal, SIGKILL);
    EXPECT_LT(clock::now() - start, 10s);

    // Cancelled from the output sink: the child has certainly started by then.
    auto c = withCancel(background());
    onFirst ready([&] { c.cancel(); });
    auto cancelled = proc::run(c.ctx, sh("echo ready; exec sleep 30"), &ready, nullptr);
    EXPECT_EQ(cancelled.signal, SIGKILL);
    EXPECT_EQ(ready.data, "ready\n");

    // A child that closed its streams but goes on running is still killed.
    auto quiet = withTimeout(background(), 200ms);
    auto closed = proc::run(quiet.ctx, sh("exec sleep 30 >&- 2>&-"), &out, &out);
    EXPECT_EQ(closed.signal, SIGKILL);
    EXPECT_LT(clock::now() - start, 20s);
    EXPECT_EQ(openFDs(), fds);
    EXPECT_TRUE(noChildren());
}

TEST(process, concurrencyRunsInParallelStayApart) {
    int fds = openFDs();
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            stringWriter out;
            auto o = proc::run(background(), sh("printf " + std::to_string(i)), &out, nullptr);
            if (o.succeeded()) got[std::size_t(i)] = out.data;
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; i++) EXPECT_EQ(got[std::size_t(i)], std::to_string(i));
    EXPECT_EQ(openFDs(), fds);
    EXPECT_TRUE(noChildren());
}

}  // namespace
}  // namespace tolvo
