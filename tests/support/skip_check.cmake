# Every skip in tests/ goes through the one helper that prints the "SKIPPED:" prefix, which
# `make test` shows and CI fails on: tests/support/skip.hpp (RELAY_SKIP) for GoogleTest,
# tests/support/skip.sh (skip) for scripts. A bare GTEST_SKIP or `exit 77` elsewhere can skip
# without the prefix, and CI would pass with the check unrun; this lists each one.
#   cmake -DROOT=SOURCE_DIR -P tests/support/skip_check.cmake
file(GLOB_RECURSE sources ${ROOT}/tests/*.cpp ${ROOT}/tests/*.hpp ${ROOT}/tests/*.sh
     ${ROOT}/tests/*.py)
set(faults "")
foreach(source IN LISTS sources)
  file(RELATIVE_PATH rel ${ROOT} ${source})
  if(rel STREQUAL "tests/support/skip.hpp" OR rel STREQUAL "tests/support/skip.sh")
    continue()
  endif()
  # One list element a line, each led by ":" so that an empty one counts too. Semicolons,
  # backslashes and square brackets would split or join elements: they go first.
  file(READ ${source} text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";:" lines ":${text}")
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(line MATCHES "GTEST_SKIP[ \t]*\\(" OR line MATCHES "(^|[^A-Za-z0-9_])exit[ \t]+77([^0-9]|$)"
       OR line MATCHES "sys\\.exit\\(77\\)")
      string(SUBSTRING "${line}" 1 -1 line)
      string(STRIP "${line}" line)
      string(APPEND faults "${rel}:${n}: a skip outside the helper: ${line}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "skips without the helper (RELAY_SKIP, skip):\n${faults}")
endif()
message(STATUS "every skip in tests/ goes through the helper")
