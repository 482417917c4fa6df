# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64).
# QUARMEL_MINGW_THREADS=posix takes the compilers of the POSIX thread model, whose C++
# library has std::mutex, as GoogleTest needs; the programs start no threads and use the
# default one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
if(QUARMEL_MINGW_THREADS STREQUAL "posix")
  set(quarmel_mingw_suffix -posix)
else()
  set(quarmel_mingw_suffix "")
endif()
# The configuration's own test builds read this file again and must find the same compilers.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARMEL_MINGW_THREADS)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc${quarmel_mingw_suffix})
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++${quarmel_mingw_suffix})
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
