# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain. The -posix compilers give
# the tests std::thread; the library itself runs on the Win32 backend of the platform layer and
# links the compiler's runtime statically, so the DLL imports only Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(BRENVIK_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENVIK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENVIK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENVIK_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${BRENVIK_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJDUMP ${BRENVIK_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${BRENVIK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
