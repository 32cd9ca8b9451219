# Cross build for 64-bit Windows with Debian's mingw-w64. The posix threads variant is used because
# GoogleTest needs std::thread and std::mutex. Everything is linked statically so that the programs
# run under Wine, or on a bare Windows machine, without the mingw runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRANNOC_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRANNOC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRANNOC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRANNOC_MINGW_TRIPLE}-windres)

# Search the target's own tree (and any prefix given on the command line, such as a cross-built
# GoogleTest) for libraries and headers, never the build machine's.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${BRANNOC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest and GoogleTest's test discovery run the .exe files through Wine, in a prefix of the build
# directory's own whose COM ports lead nowhere.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh --prefix ${CMAKE_BINARY_DIR}/wine-prefix)
