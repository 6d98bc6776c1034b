# What both Windows cross-builds share; the toolchain files set KORV_MINGW_PREFIX and
# CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KORV_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${KORV_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${KORV_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Windows 7 is the oldest Windows the utility runs on: the headers then declare nothing
# newer, so nothing newer can be called.
set(korv_windows_floor "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601")
set(CMAKE_C_FLAGS_INIT "${korv_windows_floor}")
set(CMAKE_CXX_FLAGS_INIT "${korv_windows_floor}")
set(CMAKE_RC_FLAGS_INIT "${korv_windows_floor}")
# Static, so the executables need no DLL besides the system's (msvcrt.dll, not the UCRT);
# a subsystem version of 6.1, which Windows 7 accepts; no time stamp in the PE header, so
# two builds of the same source give the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp \
-Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1")
