# The whole program cross-built for Windows (kivo_vpn.exe and its deliverable folder) and
# run under Wine (CTest label "wine"). Needs the Qt and QCoro for Windows that
# scripts/win_deps.sh builds; scripts/build.sh passes their folder as KIVO_WIN_QT, or the
# reason it did not build them as KIVO_WIN_SKIPPED. A skipped Windows program shows up as a
# skipped test, never as a passed one.
set(KIVO_WIN_QT "" CACHE PATH "Qt and QCoro for Windows (scripts/win_deps.sh)")
set(KIVO_WIN_SKIPPED "" CACHE STRING "why the Windows program is not built")

if(NOT KIVO_WIN_QT OR NOT EXISTS ${KIVO_WIN_QT}/.complete OR NOT MINGW_CXX OR NOT WINE)
  set(why "${KIVO_WIN_SKIPPED}")
  if(NOT why)
    set(why "no Qt for Windows (run scripts/win_deps.sh and pass KIVO_WIN_QT)")
  endif()
  message(STATUS "Windows program: not built: ${why}")
  add_test(NAME win_program COMMAND sh -c "echo 'Windows program SKIPPED: ${why}'; exit 77")
  set_tests_properties(win_program PROPERTIES SKIP_RETURN_CODE 77 LABELS wine)
  return()
endif()

include(ExternalProject)
include(${CMAKE_SOURCE_DIR}/cmake/KivoExternal.cmake)
kivo_external_build_command(winprogram build_command)
ExternalProject_Add(winprogram
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${WIN_APP}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${KIVO_WIN_QT}/lib/cmake/Qt6/qt.toolchain.cmake
    -DCMAKE_PREFIX_PATH=${KIVO_WIN_QT} -DCMAKE_BUILD_TYPE=Release
  BUILD_ALWAYS ON
  BUILD_COMMAND ${build_command}
  INSTALL_COMMAND "")

kivo_add_test(tst_win_program SOURCES ${CMAKE_SOURCE_DIR}/tests/win/tst_win_program.cpp
  LINKS Qt6::Core Qt6::Gui Qt6::Network LABELS wine TIMEOUT 900)
target_compile_definitions(tst_win_program PRIVATE
  KIVO_WIN_DELIVERABLE="${WIN_APP}/deliverable" KIVO_WIN_TOOLS="${WIN_APP}/tools"
  KIVO_WIN_ENGINE="${WIN_BIN}/stand_in_engine.exe" KIVO_WIN_PROBE="${WIN_BIN}/host_probe.exe"
  KIVO_SCREENS_OUT="${CMAKE_BINARY_DIR}/win-screens")
add_dependencies(tst_win_program winprogram wincross)
# The program holds the single-instance and engine ports, and Wine's registry is one.
set_tests_properties(tst_win_program PROPERTIES FIXTURES_REQUIRED wine RESOURCE_LOCK "wine;single_instance_port"
  RUN_SERIAL TRUE ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")

# The road under Wine against the demo stack: the panel's trust through a probe built on the
# program's services, and sign-in, connect, disconnect and sign-out in the real window.
kivo_add_test(tst_win_road SOURCES ${CMAKE_SOURCE_DIR}/tests/win/tst_win_road.cpp
  LINKS kivo_demo_stack Qt6::Gui LABELS wine emulator TIMEOUT 900)
target_compile_definitions(tst_win_road PRIVATE
  KIVO_WIN_DELIVERABLE="${WIN_APP}/deliverable" KIVO_WIN_TOOLS="${WIN_APP}/tools"
  KIVO_WIN_PROBE="${WIN_BIN}/host_probe.exe" KIVO_WIN_POLLER="${WIN_BIN}/proxy_poller.exe"
  KIVO_SCREENS_OUT="${CMAKE_BINARY_DIR}/win-screens")
add_dependencies(tst_win_road winprogram wincross)
set_property(TEST tst_win_road APPEND PROPERTY FIXTURES_REQUIRED wine)
set_property(TEST tst_win_road APPEND PROPERTY ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
set_tests_properties(tst_win_road PROPERTIES RESOURCE_LOCK "wine;single_instance_port" RUN_SERIAL TRUE)

