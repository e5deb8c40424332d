# Builds win/ with mingw-w64 and runs its tests under Wine (CTest label "wine").
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(WINE wine)
if(NOT MINGW_CXX OR NOT WINE)
  message(WARNING "mingw-w64 (posix) or wine missing: the Windows cross tests are not built")
  return()
endif()

include(ExternalProject)
include(${CMAKE_SOURCE_DIR}/cmake/KivoExternal.cmake)
kivo_external_build_command(wincross build_command)
ExternalProject_Add(wincross
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/win
  BINARY_DIR ${WIN_BIN}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  BUILD_COMMAND ${build_command}
  INSTALL_COMMAND "")

set(WINEPREFIX_DIR ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh --init)
set_tests_properties(wine_prefix PROPERTIES LABELS "wine" FIXTURES_SETUP wine TIMEOUT 300
  ENVIRONMENT "WINEPREFIX=${WINEPREFIX_DIR}")

file(GLOB win_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win/*_test.cpp)
foreach(t ${win_tests})
  get_filename_component(name ${t} NAME_WE)
  # On a private X server of its own: the window tests need a display.
  add_test(NAME win_${name} COMMAND xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp"
    ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh ${WIN_BIN}/${name}.exe)
  set_tests_properties(win_${name} PROPERTIES LABELS "wine" FIXTURES_REQUIRED wine TIMEOUT 300
    RESOURCE_LOCK wine ENVIRONMENT "WINEPREFIX=${WINEPREFIX_DIR}")
endforeach()
