# The Windows deliverable: kivo_vpn.exe with everything it loads laid out beside it, in
# ${CMAKE_BINARY_DIR}/deliverable:
#   kivo_vpn.exe, Qt6{Core,Gui,Widgets,Network}.dll, the mingw runtime DLLs,
#   platforms/qwindows.dll, tls/qschannelbackend.dll, imageformats/qico.dll,
#   data/app_assets/assets/icon/*   (the pictures: window and tray icons)
#   data/app_assets/assets/xray/    (the engines' folder: xray.exe, sing-box.exe, their data)
set(out ${CMAKE_BINARY_DIR}/deliverable)
set_target_properties(kivo_vpn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${out} WIN32_EXECUTABLE ON)
target_link_options(kivo_vpn PRIVATE -static-libgcc -static-libstdc++)

get_target_property(qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
get_filename_component(qt_bin ${qt_core_dll} DIRECTORY)
get_filename_component(qt_prefix ${qt_bin} DIRECTORY)
set(qt_plugins ${qt_prefix}/plugins)

set(files "")
foreach(m Core Gui Widgets Network)
  list(APPEND files ${qt_bin}/Qt6${m}.dll)
endforeach()
# Qt's DLLs need the compiler's runtime; the program itself links it statically.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++-6.dll OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libgcc_s_seh-1.dll OUTPUT_VARIABLE gcc_s OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(winpthread libwinpthread-1.dll PATHS /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
list(APPEND files ${stdcxx} ${gcc_s} ${winpthread})
foreach(f ${files})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "the Windows deliverable needs ${f}")
  endif()
endforeach()

set(layout_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/platforms ${out}/tls ${out}/imageformats
    ${out}/data/app_assets/assets/icon ${out}/data/app_assets/assets/xray
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${out}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_plugins}/platforms/qwindows.dll ${out}/platforms
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_plugins}/tls/qschannelbackend.dll ${out}/tls
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_plugins}/imageformats/qico.dll ${out}/imageformats
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/assets/icon ${out}/data/app_assets/assets/icon)
add_custom_target(deliverable ALL ${layout_commands} VERBATIM)
add_dependencies(deliverable kivo_vpn)

# Tools for the tests under Wine, beside the deliverable (they load its DLLs through
# WINEPATH): the engine-road helper with Windows' reg and taskkill, a settings probe, a
# device-information probe and a probe of the panel service's trust in a panel's
# certificate.
set(tools ${CMAKE_BINARY_DIR}/tools)
add_executable(engine_road_helper ${CMAKE_SOURCE_DIR}/tests/engine_road/engine_road_helper.cpp)
target_link_libraries(engine_road_helper PRIVATE kivo_services)
add_executable(settings_probe ${CMAKE_SOURCE_DIR}/tests/win/tools/settings_probe.cpp)
target_link_libraries(settings_probe PRIVATE kivo_platform)
add_executable(device_probe ${CMAKE_SOURCE_DIR}/tests/win/tools/device_probe.cpp)
target_link_libraries(device_probe PRIVATE kivo_platform)
add_executable(panel_trust_probe ${CMAKE_SOURCE_DIR}/tests/win/tools/panel_trust_probe.cpp)
target_link_libraries(panel_trust_probe PRIVATE kivo_services)
set(tool_targets engine_road_helper settings_probe device_probe panel_trust_probe)
set_target_properties(${tool_targets} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${tools})
foreach(t ${tool_targets})
  target_link_options(${t} PRIVATE -static-libgcc -static-libstdc++)
endforeach()
# Qt finds its TLS plug-in only beside the program (WINEPATH is for DLLs alone).
add_custom_target(tools_tls ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${tools}/tls
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${qt_plugins}/tls/qschannelbackend.dll ${tools}/tls
  VERBATIM)
