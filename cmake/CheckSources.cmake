# Fails when a line of a source file matches PATTERN, naming each file with its lines.
#   SRC      the source folder
#   GLOBS    file patterns under SRC, separated by blanks, searched recursively
#   PATTERN  a regular expression for one line
#   MESSAGE  the failure's first line
#   OK       the line printed when nothing matches
foreach(v SRC GLOBS PATTERN MESSAGE OK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} not set")
  endif()
endforeach()
separate_arguments(globs UNIX_COMMAND "${GLOBS}")
list(TRANSFORM globs PREPEND "${SRC}/")
file(GLOB_RECURSE files ${globs})
set(bad "")
foreach(f ${files})
  file(STRINGS ${f} lines REGEX "${PATTERN}")
  if(lines)
    list(APPEND bad "${f}: ${lines}")
  endif()
endforeach()
if(bad)
  string(REPLACE ";" "\n" msg "${bad}")
  message(FATAL_ERROR "${MESSAGE}\n${msg}")
endif()
message(STATUS "${OK}")
