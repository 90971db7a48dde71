# The Python package (python/): installed as a module, and built as a wheel.
#
# The module and its metadata (whose entry point enables the pytest plugin)
# go where the prefix's Python looks: under /usr (the Debian package) in
# lib/python3/dist-packages, where Debian's python3 looks; under any other
# prefix in lib/python3.X/site-packages, X being the version of that
# prefix's own bin/python3 (a virtual environment or conda environment used
# as the prefix) or else of the python3 first on PATH, whose user site that
# is for the prefix ~/.local. The install says where it went and, when that
# Python does not look there, what to do. All of it is the component
# "python" (cmake --install BUILD --component python --prefix ~/.local).
#
# The wheel (python/dist/ of the build, installed to share/tcp9001/python/)
# is built offline, out of the source tree, with Debian's python3-setuptools
# and python3-wheel: pip install --no-index tcp9001-*.whl then works in a
# virtual environment of any Python 3.9 or later, pyenv's and conda's too,
# which cannot see Debian's setuptools to build one.

set(TCP9001_PYTHON_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp9001/__init__.py
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp9001/client.py
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp9001/journal.py
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp9001/lab.py
  ${CMAKE_CURRENT_LIST_DIR}/src/tcp9001/plugin.py)

set(TCP9001_DIST_INFO ${CMAKE_BINARY_DIR}/python/tcp9001-${PROJECT_VERSION}.dist-info)
file(WRITE ${TCP9001_DIST_INFO}/METADATA "Metadata-Version: 2.1\nName: tcp9001\n"
     "Version: ${PROJECT_VERSION}\nSummary: Client, lab fixtures and journal assertions for tcp9001-lab\n"
     "Requires-Python: >=3.9\n")
file(WRITE ${TCP9001_DIST_INFO}/entry_points.txt "[pytest11]\ntcp9001 = tcp9001.plugin\n")
file(WRITE ${TCP9001_DIST_INFO}/top_level.txt "tcp9001\n")
file(WRITE ${TCP9001_DIST_INFO}/INSTALLER "dpkg\n")

# (Its variables are named apart: the install script's own tests compare
# with the component's name, "python", as a variable's name when unquoted.)
string(CONFIGURE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(tcp9001_python_dir "${CMAKE_INSTALL_PREFIX}/lib/python3/dist-packages")
  else()
    # The prefix's own Python, else the one on PATH, else Debian's.
    if(EXISTS "${CMAKE_INSTALL_PREFIX}/bin/python3")
      set(tcp9001_python "${CMAKE_INSTALL_PREFIX}/bin/python3")
    else()
      find_program(tcp9001_python python3 NO_CACHE)
      if(NOT tcp9001_python)
        set(tcp9001_python /usr/bin/python3)
      endif()
    endif()
    execute_process(
      COMMAND "${tcp9001_python}" -c "import sys, sysconfig; print(sysconfig.get_path('purelib', 'posix_prefix', {'base': sys.argv[1], 'platbase': sys.argv[1]}))" "${CMAKE_INSTALL_PREFIX}"
      OUTPUT_VARIABLE tcp9001_python_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tcp9001_failed)
    if(tcp9001_failed OR NOT tcp9001_python_dir)
      message(FATAL_ERROR "cannot ask ${tcp9001_python} where a Python package goes under ${CMAKE_INSTALL_PREFIX}")
    endif()
  endif()
  file(INSTALL "@CMAKE_CURRENT_LIST_DIR@/src/tcp9001" DESTINATION "${tcp9001_python_dir}"
       FILES_MATCHING PATTERN "*.py")
  file(INSTALL "@TCP9001_DIST_INFO@" DESTINATION "${tcp9001_python_dir}")
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT DEFINED ENV{DESTDIR})
    execute_process(COMMAND "${tcp9001_python}" -c "import sys; sys.exit(sys.argv[1] not in sys.path)" "${tcp9001_python_dir}"
                    RESULT_VARIABLE tcp9001_not_on_path)
    if(tcp9001_not_on_path)
      message(STATUS "The Python package tcp9001: ${tcp9001_python_dir}, where ${tcp9001_python} does not look: "
                     "run it with PYTHONPATH=${tcp9001_python_dir}, or pip install its wheel (python/README.md)")
    else()
      message(STATUS "The Python package tcp9001: ${tcp9001_python_dir}, where ${tcp9001_python} finds it")
    endif()
  endif()
]] tcp9001_python_install_code @ONLY)
install(CODE "${tcp9001_python_install_code}" COMPONENT python)

find_program(TCP9001_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TCP9001_DEBIAN_PYTHON3)
  execute_process(COMMAND ${TCP9001_DEBIAN_PYTHON3} -c "import setuptools.build_meta, wheel"
                  RESULT_VARIABLE tcp9001_no_wheel_tools OUTPUT_QUIET ERROR_QUIET)
endif()
if(TCP9001_DEBIAN_PYTHON3 AND NOT tcp9001_no_wheel_tools)
  set(TCP9001_WHEEL ${CMAKE_BINARY_DIR}/python/dist/tcp9001-${PROJECT_VERSION}-py3-none-any.whl)
  set(copy ${CMAKE_BINARY_DIR}/python/source)
  # setuptools writes build/ and *.egg-info beside the sources: a copy keeps
  # them out of the tree. Its log is shown only when it fails.
  file(WRITE ${CMAKE_BINARY_DIR}/python/build_wheel.py [[
import contextlib, io, os, sys
import setuptools.build_meta as backend
source, dist = sys.argv[1:]
os.chdir(source)
log = io.StringIO()
try:
    with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
        backend.build_wheel(dist)
except BaseException:
    sys.stderr.write(log.getvalue())
    raise
]])
  add_custom_command(
    OUTPUT ${TCP9001_WHEEL}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${copy} ${CMAKE_BINARY_DIR}/python/dist
    COMMAND ${CMAKE_COMMAND} -E make_directory ${copy}/src/tcp9001
    COMMAND ${CMAKE_COMMAND} -E copy ${TCP9001_PYTHON_SOURCES} ${copy}/src/tcp9001
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/pyproject.toml
            ${CMAKE_CURRENT_LIST_DIR}/README.md ${copy}
    COMMAND ${TCP9001_DEBIAN_PYTHON3} -B ${CMAKE_BINARY_DIR}/python/build_wheel.py
            ${copy} ${CMAKE_BINARY_DIR}/python/dist
    DEPENDS ${TCP9001_PYTHON_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/pyproject.toml
            ${CMAKE_CURRENT_LIST_DIR}/README.md
    COMMENT "Building the Python package's wheel"
    VERBATIM)
  add_custom_target(python_wheel ALL DEPENDS ${TCP9001_WHEEL})
  install(FILES ${TCP9001_WHEEL} DESTINATION share/tcp9001/python COMPONENT python)
else()
  message(STATUS "python3-setuptools or python3-wheel not found: the Python package's wheel "
                 "is not built (bash scripts/test installs them)")
endif()
