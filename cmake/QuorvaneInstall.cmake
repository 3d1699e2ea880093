# Install rules: the shared library with its soname links, the header, a CMake package
# (find_package(quorvane) gives quorvane::quorvane), a pkg-config file, and the tool.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvane
    CACHE STRING "Where the CMake package files go, relative to the prefix")

# The internal static targets are linked into the shared library, so the exported target
# needs none of them: consumers see only the library and the header.
install(TARGETS quorvane EXPORT quorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvane/quorvane.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvane)

install(EXPORT quorvaneTargets
  NAMESPACE quorvane::
  FILE quorvaneTargets.cmake
  DESTINATION ${QUORVANE_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorvaneConfig.cmake
  INSTALL_DESTINATION ${QUORVANE_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvaneConfig.cmake
              ${PROJECT_BINARY_DIR}/quorvaneConfigVersion.cmake
        DESTINATION ${QUORVANE_INSTALL_CMAKEDIR})

# The .pc file finds its prefix from its own place, so an installed tree can be moved
# (or installed with `cmake --install --prefix`) and still be right.
file(RELATIVE_PATH QUORVANE_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUORVANE_PC_TO_PREFIX "${QUORVANE_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvane.pc.in ${PROJECT_BINARY_DIR}/quorvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET quorvane_cli)
  install(TARGETS quorvane_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(QUORVANE_BUILD_TESTS)
  # The example host built against an installed copy, through find_package and pkg-config;
  # an instrumented library needs an instrumented host.
  set(_qv_example_flags "")
  if(QUORVANE_SANITIZE)
    set(_qv_example_flags "-fsanitize=${QUORVANE_SANITIZE}")
  endif()
  add_test(NAME installed_package
    COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DEXAMPLE_DIR=${PROJECT_SOURCE_DIR}/examples
            -DWORK_DIR=${PROJECT_BINARY_DIR}/installed_package_test
            -DGENERATOR=${CMAKE_GENERATOR}
            -DC_COMPILER=${CMAKE_C_COMPILER}
            "-DEXTRA_FLAGS=${_qv_example_flags}"
            -DCASCADE=${QUORVANE_OPENCV_CASCADES}/haarcascades/haarcascade_frontalface_default.xml
            -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/InstalledPackageTest.cmake)
  set_tests_properties(installed_package PROPERTIES LABELS install TIMEOUT 300)
endif()
