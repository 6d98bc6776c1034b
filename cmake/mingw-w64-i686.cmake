# Cross-building the 32-bit Windows executables with mingw-w64, for 32-bit Windows 7 and
# later. Built and checked statically only: 32-bit code cannot run on the build machines.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KORV_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
