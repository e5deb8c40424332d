# The build command of an ExternalProject built with ninja: its ninja's count goes indented
# under the project's name, told apart from the outer build's count that
# scripts/progress.sh shows (an inner build's 100 % is not the outer build's).
function(kivo_external_build_command name out)
  set(${out} ${CMAKE_COMMAND} -E env "NINJA_STATUS=  [${name} %f/%t] " ${CMAKE_COMMAND} --build <BINARY_DIR>
    PARENT_SCOPE)
endfunction()
