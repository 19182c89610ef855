# Fails on a quoted include that climbs out of its own folder. A quoted include is looked up
# beside the including file before any include root, so it can reach a layer that the file's
# library does not link, and the per-layer roots (CMakeLists.txt, relay_layer) never see it:
#   "../relay/relay_svr.hpp"  from any file: a ".." step leaves the folder;
#   "relay/relay_svr.hpp"     from a file that has relay/ beside it (a file loose in src/).
# A quoted include may therefore name a file beside the includer only in the includer's own
# folder ("x.hpp"); anything with a folder in it must be found through an include root. The one
# exception is src/main.cpp, start-up: it sits above every layer and links them all, so nothing
# it finds beside itself is above it.
#   cmake -DROOT=<tree> -DDIRS=<folders under ROOT, comma-separated> -P include_check.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT DIRS)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -DDIRS=<folders> -P include_check.cmake")
endif()

string(REPLACE "," ";" dirs "${DIRS}")
set(faults "")
foreach(dir IN LISTS dirs)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT}
       ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.hpp ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cc)
  foreach(source IN LISTS sources)
    get_filename_component(folder ${ROOT}/${source} DIRECTORY)
    file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "(^|/)\\.\\.(/|$)")
        list(APPEND faults "${source}: #include \"${header}\" climbs out of its folder")
      elseif(header MATCHES "/" AND EXISTS ${folder}/${header} AND NOT source STREQUAL "src/main.cpp")
        list(APPEND faults
             "${source}: #include \"${header}\" is found beside the file, past its include roots")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  # One line each, unwrapped (an error message would be wrapped), then the failure.
  foreach(fault IN LISTS faults)
    message(NOTICE "${fault}")
  endforeach()
  list(LENGTH faults count)
  message(FATAL_ERROR "${count} quoted include(s) leave their folder")
endif()
