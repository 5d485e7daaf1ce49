# The 32-bit Windows build: cross-compiled with mingw-w64 (the -posix
# compilers, whose libstdc++ has std::thread and std::mutex) and tested under
# Wine.
#
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(PLX_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${PLX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PLX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PLX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PLX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs carry their runtime with them, as the DLL does, so that Wine
# needs no mingw DLLs on its path.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and test discovery run the Windows programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_emulator.sh)
