# Cross build for macOS with the Zig toolchain's clang and libc++ (scripts/build-macos).
# TOLVO_MACOS_TOOLS: the folder of the cc, c++, ar and ranlib wrappers for one target;
# TOLVO_MACOS_PREFIX: where that target's libraries were installed; TOLVO_MACOS_ARCH:
# arm64 or x86_64.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)
set(CMAKE_SYSTEM_PROCESSOR ${TOLVO_MACOS_ARCH})
# The checks that CMake compiles are configured anew, and see only these.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVO_MACOS_TOOLS TOLVO_MACOS_PREFIX TOLVO_MACOS_ARCH)

set(CMAKE_C_COMPILER ${TOLVO_MACOS_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${TOLVO_MACOS_TOOLS}/c++)
set(CMAKE_AR ${TOLVO_MACOS_TOOLS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLVO_MACOS_TOOLS}/ranlib CACHE FILEPATH "")
# The target is in the wrappers; no Xcode, SDK folder or -arch flag of CMake's own.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

# Libraries and packages come from the target's prefix only, never from this Linux system.
set(CMAKE_FIND_ROOT_PATH ${TOLVO_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TOLVO_MACOS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# CMake's FindBoost predates 1.81 and warns that it guesses the components' dependencies;
# the one component here, context, depends on nothing.
set(Boost_NO_WARN_NEW_VERSIONS ON)
