# Cross-building the 64-bit Windows executables with mingw-w64 (the ones tested under Wine).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORV_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
