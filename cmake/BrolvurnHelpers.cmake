# brolvurn_test(NAME SOURCES... LIBS... [NO_UNITY] [EACH_CASE | ONE_PROCESS] [LABELS...]
#                [TIMEOUT s] [ENVIRONMENT VAR=value...] [RESOURCE_LOCK NAME])
#   A GoogleTest program registered with ctest. With BROLVURN_UNITY its files are
#   compiled together, a few at a time; NO_UNITY keeps them apart (for files whose names
#   clash, such as Xlib's macros). ENVIRONMENT sets variables for its tests (over those
#   ctest was started with). Tests that share a system-wide resource name it in
#   RESOURCE_LOCK, so ctest never runs two of them at once; they also get the label
#   machine-wide, which a second ctest run beside the first (the soak's load) leaves out,
#   and the MachineLock fixture, with which the test holds the resource against other runs.
#   A program runs either as ONE ctest test, all its cases in one process (the test is
#   named after the program; a failing case is named in gtest's summary, which
#   --output-on-failure shows), or with EACH_CASE as one ctest test per case, found by
#   gtest_discover_tests, so that ctest spreads slow cases over the cores. Programs with
#   LABELS (real peers, servers, displays) run each case apart unless ONE_PROCESS says
#   otherwise; the others run as one process unless EACH_CASE says otherwise.
#   TIMEOUT bounds one ctest test: a case (default 120 s) or the whole program (default
#   600 s).
function(brolvurn_test name)
  if(NOT BROLVURN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NO_UNITY;EACH_CASE;ONE_PROCESS" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT"
                        ${ARGN})
  if(T_EACH_CASE AND T_ONE_PROCESS)
    message(FATAL_ERROR "brolvurn_test(${name}): EACH_CASE and ONE_PROCESS exclude each other")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # MissingPeer.hpp: a skip for a missing peer fails in CI.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures/ci)
  if(T_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  set(each_case OFF)
  if(T_EACH_CASE OR (T_LABELS AND NOT T_ONE_PROCESS))
    set(each_case ON)
  endif()
  if(NOT T_TIMEOUT)
    if(each_case)
      set(T_TIMEOUT 120)
    else()
      set(T_TIMEOUT 600)
    endif()
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_RESOURCE_LOCK)
    list(APPEND T_LABELS machine-wide)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
    if(NOT TARGET brolvurn_machine_lock)
      add_subdirectory(${PROJECT_SOURCE_DIR}/tests/fixtures/machine_lock ${CMAKE_BINARY_DIR}/tests-fixtures-machine-lock)
    endif()
    target_link_libraries(${name} PRIVATE brolvurn_machine_lock)
  endif()
  # Labels and variables are lists: each is given as one quoted value, since a list inside
  # `props` would be split into further property names.
  if(each_case)
    # Cases are named by their suites' name generators alone: a parameter's value (a
    # byte dump of a struct, pointers included) never becomes part of a test's name.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
    # The cases are known only when ctest reads the discovery's file; this file, read
    # after it, gives each of them the program's labels and variables.
    set(extra "")
    if(T_LABELS)
      string(APPEND extra " LABELS [==[${T_LABELS}]==]")
    endif()
    if(T_ENVIRONMENT)
      string(APPEND extra " ENVIRONMENT [==[${T_ENVIRONMENT}]==]")
    endif()
    if(extra)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_properties.cmake)
      file(WRITE ${file}
           "foreach(case IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${case}\" PROPERTIES${extra})\nendforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
  endif()
endfunction()

# brolvurn_fuzz(NAME SOURCE CORPUS_DIR LIBS...)
#   With BROLVURN_FUZZ (clang), a libFuzzer binary. Otherwise a program that replays
#   every file of the seed corpus through LLVMFuzzerTestOneInput, registered as a test.
function(brolvurn_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(BROLVURN_FUZZ)
    add_executable(${name} ${F_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY BROLVURN_FUZZERS "${name}|${F_CORPUS}")
  elseif(BROLVURN_TESTS)
    add_executable(${name} ${F_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME ${name}.replay COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.replay PROPERTIES TIMEOUT 120 LABELS fuzz-replay)
  endif()
endfunction()

# brolvurn_bench(NAME SOURCES... LIBS...)
function(brolvurn_bench name)
  if(NOT BROLVURN_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY BROLVURN_BENCHES ${name})
endfunction()

# brolvurn_asio_coroutines(TARGET...)
#   For targets whose own files define Boost.Asio coroutines (asio::awaitable). Once GCC 12
#   inlines Asio's frame allocation (any optimised build), it warns -Wmismatched-new-delete
#   at the end of every awaitable: it pairs the frame's class-specific operator delete with
#   the aligned_new inside Asio's recycling allocator rather than with the frame's own
#   operator new, which is its match. That one warning is turned off in these targets, in
#   the optimised configurations (a Debug build does not inline, and does not warn), so a
#   build shows the warnings that mean something. Targets not built here are passed over.
function(brolvurn_asio_coroutines)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE
        $<$<AND:$<CXX_COMPILER_ID:GNU>,$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-mismatched-new-delete>)
    endif()
  endforeach()
endfunction()
