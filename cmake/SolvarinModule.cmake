# solvarin_add_module(<dotted.name> [PACKAGE] [TEST_ONLY] SOURCES <files...> [LIBRARIES <libs...>])
#
# Declares one extension module. The dotted name gives both the target name and where the
# module lands under the build tree's package root (build/python): `a.b.c` becomes
# build/python/a/b/c.<SOABI>.so. PACKAGE makes the module the package's own initialisation,
# build/python/a/b/c/__init__.<SOABI>.so, which Python loads as package `a.b.c`.
# TEST_ONLY modules go to build/test_python and are never installed.
# Every module links the support toolkit and reuses its precompiled header.
function(solvarin_add_module dotted)
  cmake_parse_arguments(ARG "PACKAGE;TEST_ONLY" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "solvarin_add_module(${dotted}): no SOURCES")
  endif()
  string(REPLACE "." "/" path "${dotted}")
  if(ARG_PACKAGE)
    set(package_dir "${path}")
    set(file_stem "__init__")
    if(EXISTS "${CMAKE_SOURCE_DIR}/python/${path}/__init__.py")
      message(FATAL_ERROR "${dotted} is a native package init; remove python/${path}/__init__.py")
    endif()
  else()
    get_filename_component(package_dir "${path}" DIRECTORY)
    get_filename_component(file_stem "${path}" NAME)
  endif()
  if(ARG_TEST_ONLY)
    set(root "${SOLVARIN_TEST_PACKAGE_ROOT}")
  else()
    set(root "${SOLVARIN_PACKAGE_ROOT}")
  endif()

  Python_add_library(${dotted} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${dotted} PRIVATE solvarin_support ${ARG_LIBRARIES})
  target_precompile_headers(${dotted} REUSE_FROM solvarin_support)
  set_target_properties(${dotted} PROPERTIES
    OUTPUT_NAME "${file_stem}"
    LIBRARY_OUTPUT_DIRECTORY "${root}/${package_dir}")
  if(NOT ARG_TEST_ONLY)
    install(TARGETS ${dotted} LIBRARY DESTINATION "${SOLVARIN_INSTALL_PYDIR}/${package_dir}")
    set_property(GLOBAL APPEND PROPERTY SOLVARIN_MODULES ${dotted})
  endif()
endfunction()

# Mirrors the pure-Python package skeleton (the __init__.py files) into the build tree's
# package root and installs it beside the modules.
function(solvarin_add_python_tree dir)
  file(GLOB_RECURSE files RELATIVE "${dir}" CONFIGURE_DEPENDS "${dir}/*.py")
  foreach(file IN LISTS files)
    configure_file("${dir}/${file}" "${SOLVARIN_PACKAGE_ROOT}/${file}" COPYONLY)
    get_filename_component(sub "${file}" DIRECTORY)
    install(FILES "${dir}/${file}" DESTINATION "${SOLVARIN_INSTALL_PYDIR}/${sub}")
  endforeach()
endfunction()

# Data files of a package (icons and the like): copied from the source folder beside the
# modules to <package root>/<package_dir> and installed there.
function(solvarin_add_package_data package_dir)
  foreach(file IN LISTS ARGN)
    get_filename_component(base "${file}" NAME)
    configure_file("${CMAKE_CURRENT_SOURCE_DIR}/${file}" "${SOLVARIN_PACKAGE_ROOT}/${package_dir}/${base}" COPYONLY)
    install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/${file}" DESTINATION "${SOLVARIN_INSTALL_PYDIR}/${package_dir}")
  endforeach()
endfunction()
