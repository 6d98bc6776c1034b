# cmake -DNM=... -DDLLTOOL=... -DLIBRARY=libX.a -DDLL=X.dll -DMACHINE=i386|x86-64 -DWORK=DIR -DOUT=libX-delay.a -P DelayImport.cmake
#
# A delay-load import library for DLL, with every function the system's import library
# LIBRARY names: the program then imports nothing from DLL at its start, and loads it the
# first time it calls one of its functions (the loader hook in package/win32/SystemLibraries
# takes it from System32, never from beside the program).
execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL " I __imp_[^\n]+" imports "${symbols}")
set(exports "")
foreach(import ${imports})
  string(REGEX REPLACE "^ I __imp_" "" name "${import}")
  if(MACHINE STREQUAL "i386")
    # 32-bit symbols carry a leading underscore that the definition file leaves out.
    string(REGEX REPLACE "^_" "" name "${name}")
  endif()
  string(APPEND exports "  ${name}\n")
endforeach()
if(exports STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} names no function")
endif()
file(MAKE_DIRECTORY ${WORK})
get_filename_component(base ${OUT} NAME_WE)
set(def ${WORK}/${base}.def)
file(WRITE ${def} "LIBRARY ${DLL}\nEXPORTS\n${exports}")
set(kill_at "")
if(MACHINE STREQUAL "i386")
  # The DLL's names have no "@N" of the stdcall symbols.
  set(kill_at --kill-at)
endif()
# dlltool names the library's symbols after the output's path: a bare name in WORK keeps
# the build folder out of them, and so out of the programs' bytes.
execute_process(COMMAND ${DLLTOOL} --input-def ${base}.def --dllname ${DLL} ${kill_at} --output-delaylib ${base}.a
  WORKING_DIRECTORY ${WORK} COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${WORK}/${base}.a ${OUT})
