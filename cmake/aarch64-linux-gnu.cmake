# Cross-compiles for 64-bit ARM (Raspberry Pi 4/5 with a 64-bit OS) with
# Debian's aarch64 toolchain and the arm64 libraries installed through
# multiarch (dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Runs target programs with the multiarch arm64 loader and libraries. Not
# "-L /usr/aarch64-linux-gnu": that tree's loader is from another glibc build
# than the multiarch libc.so.6, and the mix hangs when a thread starts.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
