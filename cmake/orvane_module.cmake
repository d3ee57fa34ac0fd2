# Helpers that build liborvane_core, the plug-in modules and the importable tree under
# build/python/.

# One precompiled header, built once and reused by the core and every module: the pybind11 and
# libtorch headers cost several seconds per file otherwise.
function(_orvane_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TORCH_CXX_FLAGS})
  # pybind11 marks its namespace hidden, which would hide every core function that takes a
  # py::object from the modules linking the core.  All our libraries share one pybind11.
  target_compile_definitions(${target} PUBLIC PYBIND11_NAMESPACE=pybind11)
endfunction()

function(orvane_add_core sources)
  foreach(kind IN ITEMS pch pch_torch)
    add_library(orvane_${kind} OBJECT ${PROJECT_SOURCE_DIR}/src/core/pch.cpp)
    _orvane_common(orvane_${kind})
    target_link_libraries(orvane_${kind} PUBLIC pybind11::headers Python3::Module torch)
    target_precompile_headers(orvane_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/src/core/${kind}.h)
  endforeach()

  add_library(orvane_core SHARED ${sources})
  _orvane_common(orvane_core)
  target_link_libraries(orvane_core PUBLIC pybind11::headers Python3::Module torch ${TORCH_PYTHON_LIBRARY})
  target_precompile_headers(orvane_core REUSE_FROM orvane_pch)
  set_target_properties(orvane_core PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${ORVANE_PY_DIR}/orvane
    OUTPUT_NAME orvane_core)
endfunction()

# orvane_add_module(orvane.metadata.base.meta [TORCH]) builds src/orvane/metadata/base/meta.cpp
# into build/python/orvane/metadata/base/meta<EXT_SUFFIX>.  TORCH selects the precompiled header
# with the libtorch headers.
function(orvane_add_module dotted)
  cmake_parse_arguments(ARG "TORCH" "" "" ${ARGN})
  string(REPLACE "." "/" rel ${dotted})
  string(REPLACE "." "_" target ${dotted})
  get_filename_component(leaf ${rel} NAME)
  get_filename_component(dir ${rel} DIRECTORY)
  set(src ${PROJECT_SOURCE_DIR}/src/${rel}.cpp)
  if(NOT EXISTS ${src})
    message(FATAL_ERROR "module ${dotted}: no source ${src}")
  endif()
  add_library(${target} MODULE ${src})
  _orvane_common(${target})
  target_link_libraries(${target} PRIVATE orvane_core)
  if(ARG_TORCH)
    target_precompile_headers(${target} REUSE_FROM orvane_pch_torch)
  else()
    target_precompile_headers(${target} REUSE_FROM orvane_pch)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX "${ORVANE_EXT_SUFFIX}"
    OUTPUT_NAME ${leaf}
    LIBRARY_OUTPUT_DIRECTORY ${ORVANE_PY_DIR}/${dir})
  add_dependencies(${target} orvane_python_tree)
endfunction()

# The package initialisations under python/ are copied beside the built extensions.
function(orvane_copy_python_tree)
  file(GLOB_RECURSE py_files CONFIGURE_DEPENDS
       RELATIVE ${PROJECT_SOURCE_DIR}/python ${PROJECT_SOURCE_DIR}/python/*.py)
  set(outputs)
  foreach(f IN LISTS py_files)
    set(out ${ORVANE_PY_DIR}/${f})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/python/${f} ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/python/${f}
      COMMENT "python/${f}" VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(orvane_python_tree ALL DEPENDS ${outputs})
endfunction()
