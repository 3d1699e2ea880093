# The Python package as users get it, tested from outside the source tree: the build is
# installed into a fresh prefix, the package once with pip into a fresh virtual environment
# (offline, with Debian's setuptools and numpy) and once by `cmake --install` beside the
# library. The binding's tests then run against each installed copy, which must find the
# installed library on its own: the pip copy through pkg-config, the other through the
# location it was installed with. Run with cmake -P; the variables come from the
# python_package test.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                  WORKING_DIRECTORY ${WORK_DIR})
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(library ${prefix}/${LIBDIR}/${SONAME})
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component python)
file(GLOB_RECURSE location RELATIVE ${prefix} ${prefix}/_install_location.py)
if(NOT location MATCHES "^(.+)/quorvane/_install_location.py$")
  message(FATAL_ERROR "cmake --install --component python installed no package: ${location}")
endif()
set(pythondir ${CMAKE_MATCH_1})

# pip builds in the folder it is given: a copy keeps the source tree clean.
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/src
     PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE PATTERN *.egg-info EXCLUDE)
run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run(${WORK_DIR}/venv/bin/python -m pip install --no-index --no-build-isolation --no-cache-dir
    --disable-pip-version-check ${WORK_DIR}/src)

# The tests run from the work folder, so neither the source tree nor its copy is on the path.
set(env ${CMAKE_COMMAND} -E env --unset=PYTHONPATH --unset=QUORVANE_LIBRARY
    --unset=LD_LIBRARY_PATH --unset=PKG_CONFIG_LIBDIR ${PRELOAD})
set(pytest -m pytest -q -p no:cacheprovider ${WORK_DIR}/src/tests)
run(${env} PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig QUORVANE_EXPECT_PACKAGE=${WORK_DIR}/venv
    QUORVANE_EXPECT_LIBRARY=${library} ${WORK_DIR}/venv/bin/python ${pytest})
run(${env} --unset=PKG_CONFIG_PATH PYTHONPATH=${prefix}/${pythondir}
    QUORVANE_EXPECT_PACKAGE=${prefix}/${pythondir} QUORVANE_EXPECT_LIBRARY=${library}
    ${PYTHON} ${pytest})
file(REMOVE_RECURSE ${WORK_DIR})
