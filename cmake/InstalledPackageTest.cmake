# Installs the build into a fresh prefix and builds and runs the example host against it,
# once through find_package(quorvane) and once through pkg-config; both must give the same
# picture. Run with cmake -P; the variables come from the installed_package test.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(link libquorvane.so libquorvane.so.0)
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${link} is not a link to the versioned library")
  endif()
endforeach()
if(EXISTS ${prefix}/bin/quorvane)
  # The installed tool finds the installed library through its relative run path.
  run(${prefix}/bin/quorvane --version)
endif()

# Through the CMake package.
run(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/heatmap_host ${CASCADE} ${WORK_DIR}/cmake.ppm)
run(${WORK_DIR}/cmake-build/explain_window ${CASCADE} ${WORK_DIR}/explain.ppm)
if(NOT run_output MATCHES "wrote .*explain.ppm")
  message(FATAL_ERROR "explain_window wrote no picture:\n${run_output}")
endif()

# Through pkg-config, as a Makefile would.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(pkg-config --cflags --libs quorvane)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(pkg-config --variable=libdir quorvane)
string(STRIP "${run_output}" libdir)
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${C_COMPILER} ${extra} ${EXAMPLE_DIR}/heatmap_host.c ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pkg-config-host)
run(${WORK_DIR}/pkg-config-host ${CASCADE} ${WORK_DIR}/pkg-config.ppm)

file(SIZE ${WORK_DIR}/cmake.ppm size)
if(NOT size EQUAL 57615)  # "P6\n160 120\n255\n" and 160 * 120 * 3 bytes
  message(FATAL_ERROR "cmake.ppm has ${size} bytes")
endif()
file(SHA256 ${WORK_DIR}/cmake.ppm a)
file(SHA256 ${WORK_DIR}/pkg-config.ppm b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "the two example builds wrote different pictures")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
