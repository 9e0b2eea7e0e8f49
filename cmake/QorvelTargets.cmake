# qorvel_subsystem(Name [DEPS other...]):
#   a static library qorvel_<Name> from every .cpp in the folder and its
#   sub-folders (tests/ aside), and, when the folder has tests/*.cpp, one
#   GoogleTest executable <Name>_tests registered with CTest.
set(QORVEL_ENGINE_LIBS "" CACHE INTERNAL "")

function(qorvel_library Name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE Sources CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER Sources EXCLUDE REGEX "^tests/")
  list(TRANSFORM Sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(NOT Sources)
    set(Sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(qorvel_${Name} STATIC ${Sources})
  # The archives make up the engine shared library, which exports only what
  # is marked QORVEL_API (host/export.h); programs that link the archives
  # themselves (tests, tools) are not affected.
  set_target_properties(qorvel_${Name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  target_include_directories(qorvel_${Name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qorvel_${Name} PUBLIC ${Q_DEPS})
endfunction()

function(qorvel_tests Name)
  if(NOT QORVEL_TESTS)
    return()
  endif()
  file(GLOB TestSources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT TestSources)
    return()
  endif()
  add_executable(${Name}_tests ${TestSources})
  target_link_libraries(${Name}_tests PRIVATE qorvel_${Name} GTest::gtest_main GTest::gmock)
  target_include_directories(${Name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # Discovery runs when the tests run, never at build time, so that a tree
  # whose programs cannot start on this machine still builds; under an
  # emulator (CMAKE_CROSSCOMPILING_EMULATOR) discovery and tests both use it.
  # A test that meets a system call the emulator cannot translate skips
  # itself, saying so, only when QORVEL_TEST_EMULATED is set.
  set(Emulated "QORVEL_TEST_EMULATED=unset:")
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(Emulated "QORVEL_TEST_EMULATED=set:1")
  endif()
  gtest_discover_tests(${Name}_tests DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QORVEL_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp"
      ENVIRONMENT_MODIFICATION "${Emulated}")
endfunction()

function(qorvel_subsystem Name)
  qorvel_library(${Name} ${ARGN})
  set(QORVEL_ENGINE_LIBS ${QORVEL_ENGINE_LIBS} qorvel_${Name} CACHE INTERNAL "")
  qorvel_tests(${Name})
endfunction()
