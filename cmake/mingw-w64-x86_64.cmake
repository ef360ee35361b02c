# Windows x86-64 with Debian's mingw-w64 cross compilers, posix thread model: the win32 model's
# libstdc++ has no std::thread or std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_rolvane_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_rolvane_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_rolvane_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_rolvane_triple}-windres)

# Static executables need only the DLLs that come with Windows (KERNEL32, msvcrt, ws2_32, ...):
# nothing to copy beside a test, and wine needs no path to the cross runtime. A build against Qt's
# DLLs turns this off, so that the C++ runtime is the one DLL that Qt and the tool share.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROLVANE_WINDOWS_STATIC)
if(NOT DEFINED ROLVANE_WINDOWS_STATIC OR ROLVANE_WINDOWS_STATIC)
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
endif()
set(ZLIB_USE_STATIC_LIBS ON)

# Libraries, headers and packages come only from the cross sysroot, the folder of staged
# dependencies and CMAKE_PREFIX_PATH (a Qt for Windows); /usr/include would bring glibc's headers
# in. ROLVANE_WINDOWS_DEPS is set by the preset and filled by scripts/windows-test.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROLVANE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${_rolvane_triple} ${ROLVANE_WINDOWS_DEPS} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test discovery and ctest run the executables through wine, in a wine prefix of the build's own.
if(NOT ROLVANE_WINEPREFIX)
  set(ROLVANE_WINEPREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "wine prefix that runs the tests")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run;${ROLVANE_WINEPREFIX}")
