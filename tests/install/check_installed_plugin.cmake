# Installs the build tree into a fresh prefix and uses it as a plug-in author and a user would:
# the installed program starts, and a project of its own finds the package with
# find_package(veltrix_tester), builds a network plug-in and a program that embeds the library,
# and loads the plug-in through the installed library.
#   cmake -DBUILD_DIR=<build tree> -DPROJECT_DIR=<plugin_project> -DWORK_DIR=<scratch folder>
#         -DLIBDIR=<lib folder name> -DGENERATOR=<generator> -DCXX_COMPILER=<compiler>
#         [-DCXX_LAUNCHER=<launcher>] -P check_installed_plugin.cmake
# WORK_DIR is emptied first and belongs to this check.
foreach(input BUILD_DIR PROJECT_DIR WORK_DIR LIBDIR GENERATOR CXX_COMPILER)
  if(NOT ${input})
    message(FATAL_ERROR "check_installed_plugin: ${input} is not set")
  endif()
endforeach()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

foreach(installed
        bin/veltrix-tester
        ${LIBDIR}/libveltrix_tester.so
        include/veltrix_tester/plugin.h
        include/veltrix_tester/core/modules.h
        include/veltrix_tester/conductor.h
        include/agents/agents.h
        include/halvorn/halvorn.h
        ${LIBDIR}/cmake/veltrix_tester/veltrix_testerConfig.cmake
        ${LIBDIR}/cmake/veltrix_tester/veltrix_testerConfigVersion.cmake
        ${LIBDIR}/cmake/veltrix_tester/veltrix_testerTargets.cmake
        ${LIBDIR}/cmake/veltrix_tester/veltrix_tester_plugin.cmake
        share/veltrix_tester/entry_points)
  if(NOT EXISTS "${prefix}/${installed}")
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
# Every header of the source trees is installed, and nothing else lands among them.
get_filename_component(source_dir "${PROJECT_DIR}/../../../src" ABSOLUTE)
foreach(tree veltrix_tester agents halvorn)
  file(GLOB_RECURSE source_headers RELATIVE "${source_dir}/${tree}" "${source_dir}/${tree}/*.h")
  file(GLOB_RECURSE installed_files RELATIVE "${prefix}/include/${tree}"
       "${prefix}/include/${tree}/*")
  list(SORT source_headers)
  list(SORT installed_files)
  if(NOT source_headers STREQUAL installed_files)
    message(FATAL_ERROR "headers of ${tree}: installed ${installed_files}, expected ${source_headers}")
  endif()
endforeach()

# The installed program finds its library and starts (start-up needs the model settings).
run_step("installed veltrix-tester --help"
         "${CMAKE_COMMAND}" -E env VELTRIX_TESTER_SKIP_KEYVAULT=1 AZURE_OPENAI_KEY=unused
         AZURE_OPENAI_ENDPOINT=http://127.0.0.1:9 "${prefix}/bin/veltrix-tester" --help)
if(NOT step_output MATCHES "--data-dir")
  message(FATAL_ERROR "installed veltrix-tester --help printed:\n${step_output}")
endif()

set(launcher)
if(CXX_LAUNCHER)
  set(launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${CXX_LAUNCHER}")
endif()
run_step("configuring the plug-in project"
         "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
         "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" ${launcher} -DCMAKE_BUILD_TYPE=Release
         "-DCMAKE_PREFIX_PATH=${prefix}")
run_step("building the plug-in project" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
if(NOT EXISTS "${WORK_DIR}/build/modules/installed_pkg/network.so")
  message(FATAL_ERROR "the plug-in is not at modules/installed_pkg/network.so")
endif()
run_step("loading the plug-in" "${WORK_DIR}/build/load_network" "${WORK_DIR}/build/modules"
         installed_pkg.network)
set(expected "starting agent: Triage Agent\nhandoff: Billing Agent\nmember: triage\nmember: billing\n")
if(NOT step_output STREQUAL expected)
  message(FATAL_ERROR "load_network printed:\n${step_output}\nexpected:\n${expected}")
endif()
message(STATUS "installed tree: program, library, headers and package work")
