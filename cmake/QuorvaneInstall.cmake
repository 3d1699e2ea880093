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

# The Python package, beside the library: a generated _install_location.py tells it where
# the library is, relative to itself, so the installed tree can be moved. Always available as
# `cmake --install build --component python`; part of the plain install with the option on.
option(QUORVANE_INSTALL_PYTHON "Install the Python package with the library" OFF)
if(NOT QUORVANE_INSTALL_PYTHONDIR)
  # Debian's interpreters look in lib/python3.X/dist-packages under /usr/local.
  set(_qv_pythondir lib/python3/dist-packages)
  find_program(QUORVANE_INSTALL_PYTHON_INTERPRETER NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(QUORVANE_INSTALL_PYTHON_INTERPRETER)
    execute_process(
      COMMAND ${QUORVANE_INSTALL_PYTHON_INTERPRETER} -c
              "import sys, sysconfig; v = sys.version_info; d = 'dist' if 'dist-packages' in sysconfig.get_path('purelib') else 'site'; print(f'lib/python{v[0]}.{v[1]}/{d}-packages')"
      OUTPUT_VARIABLE _qv_pythondir_found OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _qv_pythondir_rc ERROR_QUIET)
    if(_qv_pythondir_rc EQUAL 0 AND _qv_pythondir_found)
      set(_qv_pythondir ${_qv_pythondir_found})
    endif()
  endif()
  set(QUORVANE_INSTALL_PYTHONDIR ${_qv_pythondir} CACHE STRING
      "Where the Python package goes, relative to the prefix or absolute")
endif()
if(QUORVANE_INSTALL_PYTHON)
  set(_qv_python_all "")
else()
  set(_qv_python_all EXCLUDE_FROM_ALL)
endif()
if(IS_ABSOLUTE "${QUORVANE_INSTALL_PYTHONDIR}")
  set(_qv_library_from_package ${CMAKE_INSTALL_FULL_LIBDIR})
else()
  file(RELATIVE_PATH _qv_library_from_package /${QUORVANE_INSTALL_PYTHONDIR}/quorvane
       /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" _qv_library_from_package "${_qv_library_from_package}")
endif()
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/python/_install_location.py CONTENT
"\"\"\"Where `cmake --install` put the library, relative to this package's folder.\"\"\"
LIBRARY = \"${_qv_library_from_package}/$<TARGET_SONAME_FILE_NAME:quorvane>\"
")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/quorvane
        DESTINATION ${QUORVANE_INSTALL_PYTHONDIR} COMPONENT python ${_qv_python_all}
        PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE PATTERN libquorvane.so* EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_install_location.py
        DESTINATION ${QUORVANE_INSTALL_PYTHONDIR}/quorvane COMPONENT python ${_qv_python_all})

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
