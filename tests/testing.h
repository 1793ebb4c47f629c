#pragma once
// Fixtures shared by the tests: a hosted folder on a temporary directory and the real
// executable run as a child process.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"

namespace tolvo {
class storage;
class service;
}

namespace tolvo::testing {

constexpr std::string_view testVolumeID = "6f1c2a34-5b6d-4e7f-8091-a2b3c4d5e6f7";

// tempDir is a fresh directory removed with everything in it at the end.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    std::string path;
    std::string at(std::string_view rel) const { return path + "/" + std::string(rel); }
};

// hostedFolder is a temp folder with ".tolvo-server/volume" holding testVolumeID.
class hostedFolder : public tempDir {
public:
    hostedFolder();
    void write(std::string_view rel, std::string_view content) const;   // makes parents
    std::string read(std::string_view rel) const;
    bool exists(std::string_view rel) const;
    void mkdir(std::string_view rel) const;
    // stageEntries lists the state directory's "upload-" entries.
    std::vector<std::string> stageEntries() const;
};

// child is the server executable (or another program) with piped standard streams.
class child {
public:
    explicit child(std::vector<std::string> argv);
    ~child();   // kills the process if it still runs
    void writeInput(std::string_view text) const;
    void closeInput();
    // readLine waits for one line of standard output; "" at end or timeout.
    std::string readLine(std::chrono::milliseconds timeout);
    // wait waits for the exit status; -1 on timeout (the process is then killed).
    int wait(std::chrono::milliseconds timeout);
    std::string restOfOutput(std::chrono::milliseconds timeout);
    pid_t pid = -1;

private:
    int in = -1, out = -1;
    std::string buffered;
    bool exited = false;
    int status = -1;
};

// served is a hosted folder with its storage and service, answering in-memory requests.
struct served {
    hostedFolder folder;
    std::unique_ptr<storage> store;
    std::unique_ptr<service> svc;
    served();
    ~served();
    // call sends one authenticated request through ServeHTTP.
    http::recorder call(const std::string& method, const std::string& target, std::string body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});
};

// serverPath is the built tolvo-server executable.
std::string serverPath();

// configLine builds a configuration line for folder with plain HTTP on port.
std::string configLine(const std::string& folder, int port, bool allowHTTP = true,
                       const std::string& cert = "", const std::string& key = "");

// connectLoopback opens a TCP connection to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);

// rawHTTP sends request bytes to 127.0.0.1:port and returns everything the server
// sends back until it closes (or the timeout passes).
std::string rawHTTP(int port, std::string_view request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// httpReply is a parsed reply of rawHTTP; chunked bodies are decoded.
struct httpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string header(std::string_view name) const;
};

// httpCall sends one request with "Connection: close" and Basic credentials editor:s3cret.
httpReply httpCall(int port, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {});

// makeCertificate writes a self-signed P-256 certificate and key with the given
// subjectAltName (e.g. "IP:127.0.0.1") using the openssl command.
void makeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& altName,
                     const std::string& extraArgs = "");

// freePort asks the kernel for a currently unused loopback port.
int freePort();

// serverProcess is the real executable serving folder over plain HTTP on a free port;
// launcher, when given, runs it (as "prlimit --nofile=256:8192" does, keeping its PID).
struct serverProcess {
    int port = freePort();
    std::unique_ptr<child> proc;
    std::string firstLine;   // the first event: {"event":"listening"} once it serves
    explicit serverProcess(const std::string& folder, const std::string& executable = serverPath(),
                           std::vector<std::string> launcher = {});
    bool listening() const;
    // kill ends the process with SIGKILL and reaps it, as a crash would.
    void kill();
    // stop closes its input and returns the exit status (-1 when it had to be killed).
    int stop();
};

}  // namespace tolvo::testing
