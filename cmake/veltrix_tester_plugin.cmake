# veltrix_tester_add_plugin(<dotted.module.name> <source>... [OUTPUT_ROOT <folder>] [TARGET <name>])
#
# Builds a plug-in module for veltrix-tester: a MODULE library linked to veltrix_tester::plugin
# (the public headers, -fno-gnu-unique; the system's symbols stay undefined and bind to the
# host's at load time), written as <OUTPUT_ROOT>/a/b/c.so for the module a.b.c, so that
# <OUTPUT_ROOT> is the folder to put on the module search path (VELTRIX_TESTER_PATH).
#   OUTPUT_ROOT  default: ${PROJECT_BINARY_DIR}/plugins
#   TARGET       the CMake target's name; default: the module name
# Install it by installing the target into <root>/a/b (LIBRARY DESTINATION).
function(veltrix_tester_add_plugin module_name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT_ROOT;TARGET" "")
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  if(NOT module_name MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$")
    message(FATAL_ERROR "veltrix_tester_add_plugin: '${module_name}' is not a dotted module name")
  endif()
  if(NOT sources)
    message(FATAL_ERROR "veltrix_tester_add_plugin(${module_name}): no source files given")
  endif()
  if(NOT ARG_OUTPUT_ROOT)
    set(ARG_OUTPUT_ROOT "${PROJECT_BINARY_DIR}/plugins")
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET "${module_name}")
  endif()

  string(REPLACE "." "/" relative "${module_name}")
  get_filename_component(folder "${relative}" DIRECTORY)
  get_filename_component(leaf "${relative}" NAME)
  if(folder)
    set(folder "${ARG_OUTPUT_ROOT}/${folder}")
  else()
    set(folder "${ARG_OUTPUT_ROOT}")
  endif()

  add_library(${ARG_TARGET} MODULE ${sources})
  target_link_libraries(${ARG_TARGET} PRIVATE veltrix_tester::plugin)
  set_target_properties(${ARG_TARGET} PROPERTIES
      PREFIX ""
      SUFFIX ".so"
      OUTPUT_NAME "${leaf}"
      # The generator expression keeps multi-configuration generators from adding a folder.
      LIBRARY_OUTPUT_DIRECTORY "$<1:${folder}>")
endfunction()
