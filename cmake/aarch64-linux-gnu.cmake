# Cross-compiling for Linux arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu) against the
# arm64 development packages installed beside the machine's own (dpkg --add-architecture arm64;
# libnghttp2-dev:arm64 and the others scripts/setup installs). Programs (protoc, python3) come from
# the build machine; the built ones run under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CORVEL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CORVEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CORVEL_CROSS_TRIPLE}-g++)
# Libraries and CMake packages under /usr/lib/aarch64-linux-gnu, never the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVEL_CROSS_TRIPLE})

# The C library's start files and archives from libc6-dev:arm64, the one with Debian's security
# updates, rather than from the cross toolchain's own copy (libc6-dev-arm64-cross), which is older:
# a static program carries the C library within. (-B dirs are searched for libraries too.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/${CORVEL_CROSS_TRIPLE}/")

# pkg-config reads the arm64 .pc files and nothing of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CORVEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
