# kivo_layer(NAME dir LINKS ...): a static library from every .cpp under src/<dir>,
# with linux/ or windows/ sub-folders picked by the target OS. Sources that need no
# Qt and run on Windows only are also built by the mingw cross build (cmake/WinCross.cmake).
function(kivo_layer name dir)
  cmake_parse_arguments(L "" "" "LINKS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/src/${dir}/*.h)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/linux/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/windows/")
  endif()
  set(cpps ${srcs})
  list(FILTER cpps INCLUDE REGEX "\\.cpp$")
  if(cpps)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_LINKS})
  else()
    # A layer that has no code yet still takes part in the link rules.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_LINKS})
  endif()
endfunction()
