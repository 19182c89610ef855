# relay-server(8) names every line the server writes: the text that opens each line in the
# server's source (the first string literal of a log_line, log_body or write_stdout call, of
# a line pushed onto an auth request's list, or of a line written within the log budget) stands
# in the man page, letter for letter once its markup is taken away and blanks are folded. A
# new line without its place in the manual is the fault this catches.
#   cmake -DROOT=<source dir> -P man_lines.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P man_lines.cmake")
endif()

# fold(TEXT OUT): blanks, tabs and line ends folded to one blank, none at either end.
function(fold text out)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The man page as a reader sees its words: request names (.B, .BR, ...) and the quotes that
# group a request's arguments gone, then the escapes for a quote, a minus and a backslash
# turned into those characters. CMake lists split at ";", so it stands as <SC>.
file(READ ${ROOT}/docs/man/relay-server.8 page)
string(REPLACE ";" "<SC>" page "${page}")
string(REGEX REPLACE "(^|\n)\\.[A-Za-z]+" "\\1" page "${page}")
string(REPLACE "\"" "" page "${page}")
string(REPLACE "\\(dq" "\"" page "${page}")
string(REPLACE "\\-" "-" page "${page}")
string(REPLACE "\\\\" "\\" page "${page}")
fold("${page}" page)

# A call that writes a line, up to the opening quote of its first literal; the sink comes first
# in log_line and log_one_within_budget.
set(opening "(log_line\\([^,;\"()]*, *|log_body\\(|write_stdout\\(|push_back\\(|log_one_within_budget\\([^,;\"()]*, *)\"")
file(GLOB_RECURSE sources ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp)
set(missing "")
set(found 0)
foreach(source IN LISTS sources)
  file(READ ${source} code)
  string(REPLACE ";" "<SC>" code "${code}")
  # An escaped quote stands as <DQ> while the literal's end is sought.
  string(REPLACE "\\\"" "<DQ>" code "${code}")
  string(REGEX MATCHALL "${opening}[^\"]*\"" calls "${code}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^${opening}([^\"]*)\"$" "\\2" text "${call}")
    string(REPLACE "<DQ>" "\"" text "${text}")
    string(REPLACE "\\n" "" text "${text}")
    fold("${text}" text)
    if(text STREQUAL "")
      continue()
    endif()
    math(EXPR found "${found} + 1")
    string(FIND "${page}" "${text}" at)
    if(at EQUAL -1)
      file(RELATIVE_PATH where ${ROOT} ${source})
      list(APPEND missing "  ${where}: \"${text}\"")
    endif()
  endforeach()
endforeach()

# The extraction itself must keep working: far fewer texts than the server writes means the
# calls changed shape, and nothing would be checked.
if(found LESS 20)
  message(FATAL_ERROR "man_lines: found only ${found} line texts in src/; the patterns need updating")
endif()
if(missing)
  string(REPLACE ";" "\n" missing "${missing}")
  string(REPLACE "<SC>" ";" missing "${missing}")
  message(FATAL_ERROR "relay-server(8) does not name these lines of the server:\n${missing}")
endif()
message(STATUS "man_lines: relay-server(8) names all ${found} line texts of the server")
