# Cross-compiling for the modem board (32-bit ARM, hard float) on Debian: the cross toolchain
# (crossbuild-essential-armhf) and the libraries' armhf -dev packages installed side by side
# with the host's (multiarch: /usr/lib/arm-linux-gnueabihf, /usr/include/arm-linux-gnueabihf).
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DAPPMETERD_DAEMON_ONLY=ON
# `scripts/setup armhf` installs the toolchain, the libraries and qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC's notes that the ARM calling convention for some std::vector arguments changed in GCC 7.1
# concern only code mixed with objects built before it, which the board never runs.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The armhf libraries live under the host's own root in their multiarch folders, not under the
# cross toolchain's /usr/arm-linux-gnueabihf (which holds only the C library's start files).
# Searching "/" with the library architecture set finds lib/arm-linux-gnueabihf and its cmake/
# package files, never the host's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (and gtest's test discovery) run under user-mode qemu. The library root must be
# the multiarch root "/": its loader, libc and libstdc++ come from the same packages the program
# was linked against. The cross toolchain's /usr/arm-linux-gnueabihf holds another libc build,
# and a C++ program that starts a thread crashes in the loader with it.
find_program(APPMETERD_QEMU_ARM qemu-arm)
if(APPMETERD_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${APPMETERD_QEMU_ARM};-L;/)
endif()
