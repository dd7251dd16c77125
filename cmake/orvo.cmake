# Build helpers: one call turns a folder (or a few files in it) into a shared
# library named after its dotted name, with its tests beside it.
#
#   orvo_library(<name> [SOURCES a.cpp ...] [DEPS ...] [PRIVATE_DEPS ...]
#                [TEST_DEPS ...] [INCLUDE_DIR dir])
#     A platform library. Without SOURCES every *.cpp of the current folder
#     but the *_test.cpp ones is compiled. Every *_test.cpp that belongs to a
#     source (x.cpp -> x_test.cpp) or, without SOURCES, every *_test.cpp of the
#     folder goes into one test program <name>.tests, which links the library,
#     its PRIVATE_DEPS (tests reach the seams of what it uses) and TEST_DEPS.
#
#   orvo_module(<dotted name under the package root> SOURCES ... [DEPS ...] ...)
#     A module of the system: the library liborvo_agent_harness.<dotted>.so,
#     listed for the load test and the example host.

set(ORVO_PLATFORM_INCLUDE_DIRS
    ${CMAKE_SOURCE_DIR}/platform
    ${CMAKE_SOURCE_DIR}/platform/host
    ${CMAKE_SOURCE_DIR}/src)

function(_orvo_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TESTS" ${ARGN})
  if(A_SOURCES)
    set(sources ${A_SOURCES})
    set(tests ${A_TESTS})
    foreach(src IN LISTS A_SOURCES)
      get_filename_component(stem ${src} NAME_WE)
      get_filename_component(dir ${src} DIRECTORY)
      if(dir)
        set(candidate ${dir}/${stem}_test.cpp)
      else()
        set(candidate ${stem}_test.cpp)
      endif()
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${candidate})
        list(APPEND tests ${candidate})
      endif()
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    list(REMOVE_ITEM sources ${tests})
    list(APPEND tests ${A_TESTS})
  endif()

  add_library(${name} SHARED ${sources})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
  target_include_directories(${name} PUBLIC ${ORVO_PLATFORM_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  # Loading a library loads the libraries it names, even where optimisation
  # left no reference to them (a facade that re-exports another module).
  target_link_options(${name} PRIVATE "LINKER:--no-as-needed")

  if(ORVO_TESTS AND tests)
    add_executable(${name}.tests ${tests})
    target_link_libraries(${name}.tests PRIVATE ${name} ${A_PRIVATE_DEPS} ${A_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}.tests PRIVATE ORVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               ORVO_LIB_DIR="${CMAKE_BINARY_DIR}/lib")
    gtest_discover_tests(${name}.tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

function(orvo_library name)
  _orvo_target(${name} ${ARGN})
endfunction()

function(orvo_module dotted)
  set(name orvo_agent_harness.${dotted})
  _orvo_target(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ORVO_MODULES ${name})
endfunction()

# Writes the list of module libraries for the load test and the example host.
function(orvo_write_module_list)
  get_property(modules GLOBAL PROPERTY ORVO_MODULES)
  set(entries "")
  foreach(m IN LISTS modules)
    string(APPEND entries "    \"${m}\",\n")
  endforeach()
  set(ORVO_MODULE_ENTRIES "${entries}")
  set(ORVO_LIB_DIR "${CMAKE_BINARY_DIR}/lib")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/module_list.hpp.in
                 ${CMAKE_BINARY_DIR}/generated/orvo_module_list.hpp @ONLY)
endfunction()
