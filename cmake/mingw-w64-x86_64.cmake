# Cross-compiling for Windows x86-64 with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, since the win32 one of g++ 12 has no std::thread or std::mutex).
#
# Libraries built for the target are looked for only under CORVEL_CROSS_PREFIX (scripts/windows
# builds nghttp2 and GoogleTest there and links asio's headers in) and the compiler's own root;
# programs (protoc, python3) come from the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEL_MINGW_TRIPLE}-windres)

set(CORVEL_CROSS_PREFIX "" CACHE PATH "Install prefix of the libraries cross-built for Windows")
# try_compile projects see the cache variable only when it is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVEL_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${CORVEL_MINGW_TRIPLE})
if(CORVEL_CROSS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${CORVEL_CROSS_PREFIX})
  # pkg-config reads the prefix's .pc files and nothing of the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} ${CORVEL_CROSS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A self-contained program: the C++ runtime, libgcc and winpthreads linked in, so that it imports
# nothing beyond the system's DLLs. No link time in the PE header, so that a build is reproducible.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp")
