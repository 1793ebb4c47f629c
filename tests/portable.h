#pragma once
// The tests run on Linux and are compiled for macOS too; these are the calls of theirs
// that the two systems spell differently.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvo::testing {

// tcpSocket opens an IPv4 stream socket that no child process inherits; -1 on failure.
inline int tcpSocket() {
#ifdef SOCK_CLOEXEC
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

// cloexecPipe opens a pipe whose ends no child process inherits; 0, or -1 on failure.
inline int cloexecPipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

}  // namespace tolvo::testing
