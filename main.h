#pragma once
// The process: the configuration line, the event stream and the server's lifecycle.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/io.h"

namespace tolvo {

// config is the one configuration line; member names match without regard to case.
struct config {
    std::string Folder;
    std::string Address;
    std::string Username;
    std::string Password;
    std::string Certificate;
    std::string Key;
    std::string VolumeID;
    std::int64_t Port = 0;
    bool AllowHTTP = false;

    template <class V>
    void fields(V& v) {
        v("Folder", Folder);
        v("Address", Address);
        v("Username", Username);
        v("Password", Password);
        v("Certificate", Certificate);
        v("Key", Key);
        v("VolumeID", VolumeID);
        v("Port", Port);
        v("AllowHTTP", AllowHTTP);
    }
};

constexpr std::size_t configBufferBytes = 65536;

// inputReader is standard input behind a 65,536-byte buffer; after the configuration
// line, whatever it buffered stays with it for the input watcher.
class inputReader {
public:
    explicit inputReader(int fd) : fd(fd) {}
    // readLine returns the first line with its "\n"; it fails when no newline comes
    // within the buffer, the input ends first, or reading fails.
    result<std::string> readLine();
    // drain reads and discards until end of input or a read error.
    void drain();

private:
    int fd;
    std::string buffered;
};

inline const error errReadConfig = newError("could not read server configuration");
inline const error errInvalidConfig = newError("invalid folder, bind address, port or credentials");
inline const error errStorageLost = newError("hosted storage is unavailable or has been replaced");

// decodeConfig decodes and validates the line; every failure is errInvalidConfig.
result<config> decodeConfig(std::string_view line);

// validIPv4Address accepts dotted IPv4 and IPv4-mapped IPv6 literals without a zone.
bool validIPv4Address(std::string_view address);

// The event lines: one compact JSON object with sorted members and a "\n".
std::string listeningEvent();
std::string statsEvent(std::int64_t connections, std::int64_t transfers);
std::string errorEvent(std::string_view message);

// analyzerPath is "ffmpeg" in the directory of the executable path exe.
std::string analyzerPath(std::string_view exe);

// run starts, serves and stops the server, reading the configuration from inputFd and
// writing "listening" and "stats" to events. It returns no error after a clean stop.
error run(int inputFd, Writer& events);

// processMain calls run on the standard streams and turns its error into the
// "error" event and exit status 1.
int processMain();

}  // namespace tolvo
