# kivo_add_test(name SOURCES ... LINKS ... [LABELS ...] [ENV ...] [TIMEOUT s] [WRAPPER script]): one Qt Test executable per area.
# A test labelled "emulator" uses the Auth and Firestore emulators the run shares (the
# "emulators" fixture of tests/peers): ctest starts them first, also for `ctest -R name`.
# Where the fixture writes their ports and pids:
set(KIVO_EMULATORS_FILE ${CMAKE_BINARY_DIR}/emulators.json)
function(kivo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;WRAPPER" "SOURCES;LINKS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LINKS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # WRAPPER: a script that sets up the test's surroundings and then runs it.
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if("emulator" IN_LIST T_LABELS)
    list(APPEND T_ENV "KIVO_EMULATORS=${KIVO_EMULATORS_FILE}")
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED emulators)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KIVO_SOURCE_DIR=${CMAKE_SOURCE_DIR};KIVO_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()
