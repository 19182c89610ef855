# Tests that the layers hold: through the include roots of each library, a header of a layer
# below it compiles and a header of a layer above it is not found. Each case compiles a one-line
# file with the library's include directories (its own and those of what it links), so a root
# that exposes too much (say, all of src/) fails here, not in a review.
set(relay_layer_cases
  # library            header                  found?
  "relay_platform platform/error.hpp yes"
  "relay_platform protocol/auth.hpp no"
  "relay_protocol platform/json.hpp yes"
  "relay_protocol relay/relay_svr.hpp no"
  "relay_protocol config/config.hpp no"
  "relay_worker protocol/admission.hpp yes"
  "relay_worker config/config.hpp no"
  "relay_config platform/json.hpp yes"
  "relay_config protocol/auth.hpp no"
  "relay_config relay/relay_svr.hpp no"
  "relay_worker metrics/metrics_endpoint.hpp no"
  "relay_metrics relay/service_counters.hpp yes"
  "relay_metrics config/config.hpp no"
  "relay_metrics supervisor/service_set.hpp no"
  "relay_worker supervisor/service_set.hpp no"
  "relay_config supervisor/service_set.hpp no"
  "relay_supervisor metrics/metrics_endpoint.hpp yes"
  "relay_supervisor config/config.hpp yes"
  "relay_offload relay/fast_path.hpp yes"
  "relay_offload config/config.hpp no"
  "relay_offload metrics/metrics_endpoint.hpp no"
  "relay_worker offload/kernel_fast_path.hpp no"
  "relay_metrics offload/kernel_fast_path.hpp no"
)
if(TARGET relay_client_core)
  list(APPEND relay_layer_cases
    "relay_client_core protocol/auth.hpp yes"
    "relay_client_core relay/relay_svr.hpp no"
    "relay_client_core config/config.hpp no")
endif()
if(TARGET relay_conf_core)
  list(APPEND relay_layer_cases
    "relay_conf_core config/config.hpp yes"
    "relay_conf_core protocol/auth.hpp no"
    "relay_conf_core relay/relay_svr.hpp no")
endif()

set(probe_dir ${CMAKE_BINARY_DIR}/layer_checks)
foreach(case IN LISTS relay_layer_cases)
  separate_arguments(case)
  list(GET case 0 library)
  list(GET case 1 header)
  list(GET case 2 found)
  string(MAKE_C_IDENTIFIER "${library}_${header}" probe)
  file(WRITE ${probe_dir}/${probe}.cpp "#include \"${header}\"\n")
  set(test_name "layers.${library}.${found}.${header}")
  add_test(NAME ${test_name}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only
                   "-I$<JOIN:$<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>,;-I>"
                   ${probe_dir}/${probe}.cpp
           COMMAND_EXPAND_LISTS)
  if(found STREQUAL "no")
    # Not found is the only failure that passes: any other error fails the test. GCC says
    # "x.hpp: No such file or directory", clang "'x.hpp' file not found".
    set_tests_properties(${test_name} PROPERTIES LABELS layers
      PASS_REGULAR_EXPRESSION "${header}: No such file or directory;'${header}' file not found")
  else()
    set_tests_properties(${test_name} PROPERTIES LABELS layers)
  endif()
endforeach()

# Tests that the scan of quoted includes (cmake/include_check.cmake, run before any layer
# builds) catches what the include roots cannot: an include found beside the file. Each case is
# a small tree with the worker's header in src/relay/ and one file that includes it; the scan
# fails the faulty trees with the fault named and passes the others (start-up, src/main.cpp,
# is above every layer).
set(relay_include_cases
  # case     file                  include                  expected output
  "climbs    src/config/probe.cpp  ../relay/relay_svr.hpp   climbs.out.of.its.folder"
  "beside    src/probe.cpp         relay/relay_svr.hpp      is.found.beside.the.file"
  "clean     src/config/probe.cpp  config.hpp               -"
  "top       src/main.cpp          relay/relay_svr.hpp      -"
)
foreach(case IN LISTS relay_include_cases)
  separate_arguments(case UNIX_COMMAND "${case}")
  list(GET case 0 name)
  list(GET case 1 file)
  list(GET case 2 header)
  list(GET case 3 expected)
  set(tree ${probe_dir}/include_${name})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/src/relay/relay_svr.hpp "")
  file(WRITE ${tree}/src/config/config.hpp "")
  file(WRITE ${tree}/${file} "#include \"${header}\"\n")
  set(test_name "layers.include_scan.${name}")
  add_test(NAME ${test_name}
           COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -DDIRS=src
                   -P ${CMAKE_SOURCE_DIR}/cmake/include_check.cmake)
  if(expected STREQUAL "-")
    set_tests_properties(${test_name} PROPERTIES LABELS layers)
  else()
    set_tests_properties(${test_name} PROPERTIES LABELS layers
      PASS_REGULAR_EXPRESSION "${file}: #include \"${header}\" ${expected}")
  endif()
endforeach()
