#include "testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/codec.h"
#include "platform/text.h"
#include "portable.h"
#include "service.h"
#include "storage.h"

extern char** environ;

namespace tolvo::testing {

namespace fs = std::filesystem;

tempDir::tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tolvo-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

tempDir::~tempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
}

hostedFolder::hostedFolder() { write(".tolvo-server/volume", testVolumeID); }

void hostedFolder::write(std::string_view rel, std::string_view content) const {
    auto p = fs::path(at(rel));
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), std::streamsize(content.size()));
}

std::string hostedFolder::read(std::string_view rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool hostedFolder::exists(std::string_view rel) const {
    std::error_code ec;
    return fs::symlink_status(at(rel), ec).type() != fs::file_type::not_found;
}

void hostedFolder::mkdir(std::string_view rel) const { fs::create_directories(at(rel)); }

std::vector<std::string> hostedFolder::stageEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(at(".tolvo-server"), ec))
        if (e.path().filename().string().starts_with("upload-")) out.push_back(e.path().filename().string());
    return out;
}

child::child(std::vector<std::string> argv) {
    int inPipe[2], outPipe[2];
    if (cloexecPipe(inPipe) || cloexecPipe(outPipe)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in = inPipe[1];
    out = outPipe[0];
    if (pid < 0) throw std::runtime_error("spawn failed");
}

child::~child() {
    if (!exited && pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
}

void child::writeInput(std::string_view text) const {
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(in, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

void child::closeInput() {
    if (in >= 0) ::close(in);
    in = -1;
}

std::string child::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffered.find('\n'); nl != std::string::npos) {
            auto line = buffered.substr(0, nl + 1);
            buffered.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        pollfd p{out, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[4096];
        auto n = ::read(out, buf, sizeof buf);
        if (n <= 0) {
            auto rest = buffered;
            buffered.clear();
            return rest;
        }
        buffered.append(buf, std::size_t(n));
    }
}

std::string child::restOfOutput(std::chrono::milliseconds timeout) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (line.empty()) break;
        all += line;
    }
    return all;
}

int child::wait(std::chrono::milliseconds timeout) {
    if (exited) return status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        auto r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            exited = true;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));   // polling a child's exit
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    exited = true;
    return -1;
}

serverProcess::serverProcess(const std::string& folder, const std::string& executable,
                             std::vector<std::string> launcher) {
    launcher.push_back(executable);
    proc = std::make_unique<child>(std::move(launcher));
    proc->writeInput(configLine(folder, port));
    firstLine = proc->readLine(std::chrono::seconds(20));
}

bool serverProcess::listening() const { return firstLine == "{\"event\":\"listening\"}\n"; }

void serverProcess::kill() {
    ::kill(proc->pid, SIGKILL);
    proc->wait(std::chrono::seconds(20));
}

int serverProcess::stop() {
    proc->closeInput();
    return proc->wait(std::chrono::seconds(20));
}

served::served() {
    auto opened = openStorage(folder.path, testVolumeID);
    if (opened.err) throw std::runtime_error(std::string(opened.err.text()));
    store = std::move(opened.value);
    svc = newService(*store, "editor", "s3cret");
}

served::~served() = default;

http::recorder served::call(const std::string& method, const std::string& target, std::string body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    auto r = http::makeRequest(method, target, std::move(body));
    r.headers.set("Authorization", "Basic " + codec::base64("editor:s3cret"));
    for (auto& [k, v] : headers) r.headers.add(k, v);
    if (r.headers.has("Content-Length-Unknown")) {
        r.headers.del("Content-Length-Unknown");
        r.contentLength = -1;
    }
    http::recorder rec;
    svc->ServeHTTP(rec, r);
    return rec;
}

std::string serverPath() { return TOLVO_SERVER_PATH; }

std::string configLine(const std::string& folder, int port, bool allowHTTP, const std::string& cert,
                       const std::string& key) {
    return "{\"Folder\":\"" + folder + "\",\"Address\":\"127.0.0.1\",\"Port\":" + std::to_string(port) +
           ",\"Username\":\"editor\",\"Password\":\"s3cret\",\"VolumeID\":\"" + std::string(testVolumeID) +
           "\",\"AllowHTTP\":" + (allowHTTP ? "true" : "false") + ",\"Certificate\":\"" + cert + "\",\"Key\":\"" +
           key + "\"}\n";
}

int connectLoopback(int port) {
    int fd = tcpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

std::string rawHTTP(int port, std::string_view request, std::chrono::milliseconds timeout) {
    int fd = connectLoopback(port);
    std::string out;
    if (fd >= 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) break;
            char buf[8192];
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        ::close(fd);
    }
    return out;
}

std::string httpReply::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (text::equalASCIIFold(k, name)) return v;
    return "";
}

httpReply httpCall(int port, const std::string& method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Authorization: Basic ZWRpdG9yOnMzY3JldA==\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + body;
    auto raw = rawHTTP(port, req);
    httpReply out;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return out;
    out.status = std::atoi(raw.c_str() + 9);
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        auto eol = raw.find("\r\n", pos);
        auto line = raw.substr(pos, eol - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            out.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = eol + 2;
    }
    auto rest = raw.substr(end + 4);
    if (out.header("Transfer-Encoding") != "chunked") {
        out.body = rest;
        return out;
    }
    for (std::size_t p = 0; p < rest.size();) {
        auto eol = rest.find("\r\n", p);
        if (eol == std::string::npos) break;
        auto n = std::strtoul(rest.c_str() + p, nullptr, 16);
        if (n == 0) break;
        out.body += rest.substr(eol + 2, n);
        p = eol + 2 + n + 2;
    }
    return out;
}

void makeCertificate(const std::string& certPath, const std::string& keyPath, const std::string& altName,
                     const std::string& extraArgs) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test "
                      "-addext subjectAltName=" + altName + " " + extraArgs + " -keyout '" + keyPath + "' -out '" +
                      certPath + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
}

int freePort() {
    int fd = tcpSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace tolvo::testing
