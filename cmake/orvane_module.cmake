# Helpers that build liborvane_core, the plug-in modules and the importable tree under
# build/python/.

# Flags every target shares.  The precompiled headers are reused only by targets whose flags
# match theirs, so all of these go on every target alike.
function(_orvane_common target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${TORCH_CXX_FLAGS})
  # pybind11 marks its namespace hidden, which would hide every core function that takes a
  # py::object from the modules linking the core.  All our libraries share one pybind11.
  target_compile_definitions(${target} PUBLIC PYBIND11_NAMESPACE=pybind11)
endfunction()

# orvane_add_core(core_sources nn_sources) builds the two shared libraries beside the package:
# liborvane_core (no libtorch; every module links it) and liborvane_nn (libtorch and
# libtorch_python; linked by the modules of ORVANE_TORCH_MODULES only), and the two precompiled
# headers, each built once: pch.h (standard library, pybind11) and pch_torch.h (plus libtorch).
function(orvane_add_core core_sources nn_sources)
  add_library(orvane_pch OBJECT ${PROJECT_SOURCE_DIR}/src/core/pch.cpp)
  _orvane_common(orvane_pch)
  target_link_libraries(orvane_pch PUBLIC pybind11::headers Python3::Module)
  target_precompile_headers(orvane_pch PRIVATE ${PROJECT_SOURCE_DIR}/src/core/pch.h)

  add_library(orvane_pch_torch OBJECT ${PROJECT_SOURCE_DIR}/src/core/pch.cpp)
  _orvane_common(orvane_pch_torch)
  target_link_libraries(orvane_pch_torch PUBLIC pybind11::headers Python3::Module torch OpenMP::OpenMP_CXX)
  target_precompile_headers(orvane_pch_torch PRIVATE ${PROJECT_SOURCE_DIR}/src/core/pch_torch.h)

  add_library(orvane_core SHARED ${core_sources})
  _orvane_common(orvane_core)
  target_link_libraries(orvane_core PUBLIC pybind11::headers Python3::Module)
  target_precompile_headers(orvane_core REUSE_FROM orvane_pch)

  add_library(orvane_nn SHARED ${nn_sources})
  _orvane_common(orvane_nn)
  target_link_libraries(orvane_nn PUBLIC orvane_core torch ${TORCH_PYTHON_LIBRARY} OpenMP::OpenMP_CXX)
  target_precompile_headers(orvane_nn REUSE_FROM orvane_pch_torch)

  foreach(lib IN ITEMS core nn)
    set_target_properties(orvane_${lib} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${ORVANE_PY_DIR}/orvane
      OUTPUT_NAME orvane_${lib})
  endforeach()
endfunction()

# orvane_add_module(orvane.metadata.base.meta [TORCH]) builds src/orvane/metadata/base/meta.cpp
# (and any src/orvane/metadata/base/meta/*.cpp) into build/python/orvane/metadata/base/meta<EXT_SUFFIX>.  TORCH links liborvane_nn (and so
# libtorch) and selects the precompiled header with the libtorch headers.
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
  # A module that grows splits by concern into src/<dotted path>/*.cpp beside its binding file.
  file(GLOB parts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${rel}/*.cpp)
  add_library(${target} MODULE ${src} ${parts})
  _orvane_common(${target})
  if(ARG_TORCH)
    target_link_libraries(${target} PRIVATE orvane_nn)
    target_precompile_headers(${target} REUSE_FROM orvane_pch_torch)
  else()
    target_link_libraries(${target} PRIVATE orvane_core)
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
