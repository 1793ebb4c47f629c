// TOLVO_LINUX_CALLS is defined where the Linux-only system calls are taken; the portable
// build takes the POSIX form wherever Linux has a call of its own.
#pragma once

#if defined(__linux__) && !defined(TOLVO_PORTABLE)
#define TOLVO_LINUX_CALLS 1
#endif
