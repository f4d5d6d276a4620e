# Cross build for Windows (x86_64) with mingw-w64's posix thread model (std::thread),
# linked statically so the program needs only Windows system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAVLO_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVLO_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVLO_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVLO_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVLO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
