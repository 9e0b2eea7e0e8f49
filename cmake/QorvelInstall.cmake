# cmake --install: the engine shared library, the public headers, a CMake
# package (find_package(qorvel) gives the target qorvel::qorvelengine) and a
# pkg-config file (qorvel.pc).
#
# The public headers are include/qorvel/*.h with the umbrella qorvel.h. They
# include the subsystem headers that declare the classes, which are
# installed beside them under <prefix>/include/qorvel/<subsystem>/; a
# program therefore needs both <prefix>/include and <prefix>/include/qorvel
# on its include path, which the package and the .pc file give.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Calls inside the library bind to the library's own functions. Without it a
# program's copy of an inline function (EngineInstance) would make the
# process's engine instance and register its destruction with the program,
# which is finalised before the library: the library's finalization would
# then meet a destroyed instance.
target_link_options(qorvelengine PRIVATE -Wl,-Bsymbolic-functions)

set(QorvelIncludeDir ${CMAKE_INSTALL_INCLUDEDIR}/qorvel)
target_include_directories(qorvelengine INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  $<INSTALL_INTERFACE:${QorvelIncludeDir}>)
target_compile_features(qorvelengine INTERFACE cxx_std_20)
if(QORVEL_M32)
  target_compile_definitions(qorvelengine INTERFACE _FILE_OFFSET_BITS=64)
endif()

install(TARGETS qorvelengine EXPORT qorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qorvel/ DESTINATION ${QorvelIncludeDir}
  FILES_MATCHING PATTERN "*.h")
foreach(Sub IN ITEMS host ${QORVEL_SUBSYSTEMS})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${Sub}/ DESTINATION ${QorvelIncludeDir}/${Sub}
    FILES_MATCHING PATTERN "*.h" PATTERN "tests" EXCLUDE)
endforeach()

set(QorvelCMakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/qorvel)
install(EXPORT qorvelTargets NAMESPACE qorvel:: DESTINATION ${QorvelCMakeDir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qorvelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qorvelConfig.cmake INSTALL_DESTINATION ${QorvelCMakeDir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorvelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/qorvelConfigVersion.cmake
  DESTINATION ${QorvelCMakeDir})

# The .pc file finds its prefix from where it lies, so that
# cmake --install --prefix elsewhere still gives a working file.
file(RELATIVE_PATH QORVEL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" QORVEL_PC_TO_PREFIX "${QORVEL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qorvel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qorvel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qorvel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
