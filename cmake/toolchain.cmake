# Compiler cache, Python, pybind11 and libtorch, all from Debian's packages.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # Precompiled headers need these sloppiness settings, or ccache never hits; the base directory
  # lets checkouts in different folders share the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      ${CCACHE_PROGRAM})
endif()

# Debian's interpreter, never the one that comes first on PATH: only it sees Debian's packages.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"
  OUTPUT_VARIABLE ORVANE_EXT_SUFFIX OUTPUT_STRIP_TRAILING_WHITESPACE)

set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG REQUIRED)
find_package(Torch REQUIRED)
find_library(TORCH_PYTHON_LIBRARY torch_python REQUIRED)
# libtorch's intra-op threads are OpenMP's: at::parallel_for, a template compiled into our code,
# opens its parallel region only in code built for OpenMP (without it the chunks run one after
# another on the calling thread, and every op inside opens a region of its own).
find_package(OpenMP REQUIRED COMPONENTS CXX)

set(ORVANE_PY_DIR ${CMAKE_BINARY_DIR}/python)

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
