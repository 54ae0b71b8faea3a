# Shared build helpers.

# The status a test binary ends with when some of its tests skipped
# themselves and none failed (test/support/main/test_main.cc reads
# QEL_TEST_SKIP_STATUS). Give tests that run a binary whole through add_test
# (under a wrapper such as a network namespace) the property
# SKIP_RETURN_CODE ${QEL_TEST_SKIP_STATUS}, so CTest counts the skip.
set(QEL_TEST_SKIP_STATUS 77)

include(GNUInstallDirs)

# Debian's usual hardening of programs and libraries: stack protector,
# fortified libc calls (they need an optimised build), read-only relocations
# bound at start-up, and position-independent executables. On by default, so
# a package made from any build has it.
option(QEL_HARDENING "Build with stack protector, _FORTIFY_SOURCE=2, RELRO/BIND_NOW and PIE" ON)
if(QEL_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_compile_options(-fstack-protector-strong "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>"
                      "$<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()

# The installed tree, relative to the prefix. The project's shared libraries
# are private to its programs: they go into a folder of their own, found
# through an RPATH relative to each program's folder ($ORIGIN), and the
# embedded interpreter finds the qel Python packages relative to libqel_util.
# So an installed tree runs wherever it is put or moved, with no
# LD_LIBRARY_PATH or PYTHONPATH.
set(QEL_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/qel)
set(QEL_INSTALL_PYTHONDIR ${CMAKE_INSTALL_DATADIR}/qel/python)
set(QEL_INSTALL_IDLDIR ${CMAKE_INSTALL_DATADIR}/idl/qel)
set(QEL_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package's maintainer (its control data and changelog name them)
# and version: the project's version with a Debian revision.
set(QEL_PACKAGE_MAINTAINER "qel maintainers <maintainers@qel.example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(QEL_PACKAGE_REVISION 1 CACHE STRING "Debian revision of the package")
set(QEL_PACKAGE_VERSION ${PROJECT_VERSION}-${QEL_PACKAGE_REVISION})

# qel_install_relative(VAR FROM TO): the install folder TO relative to the
# install folder FROM, "." when they are one. Folders are relative to the
# prefix, as GNUInstallDirs gives them (an absolute one is kept as it is).
function(qel_install_relative var from to)
  foreach(end from to)
    if(NOT IS_ABSOLUTE "${${end}}")
      set(${end} "${CMAKE_INSTALL_PREFIX}/${${end}}")
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${from}" "${to}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${var} "${rel}" PARENT_SCOPE)
endfunction()

# qel_install_program(TARGET bin|sbin): installs a program; it finds the
# project's libraries relative to its own folder.
function(qel_install_program target kind)
  if(kind STREQUAL "sbin")
    set(dir ${CMAKE_INSTALL_SBINDIR})
  elseif(kind STREQUAL "bin")
    set(dir ${CMAKE_INSTALL_BINDIR})
  else()
    message(FATAL_ERROR "qel_install_program(${target}): bin or sbin, not ${kind}")
  endif()
  qel_install_relative(libs ${dir} ${QEL_INSTALL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${libs}")
  install(TARGETS ${target} RUNTIME DESTINATION ${dir})
endfunction()

# qel_install_library(TARGET): installs a shared library of the project into
# the private library folder; it finds its siblings beside itself.
function(qel_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${QEL_INSTALL_LIBDIR})
endfunction()

# The environment every test runs with: the Python stand-ins on PYTHONPATH,
# daemons in the foreground, the log on stderr unless a test says otherwise.
set(QEL_TEST_ENVIRONMENT
  "QEL_TEST_SKIP_STATUS=${QEL_TEST_SKIP_STATUS}"
  "PYTHONPATH=${PROJECT_SOURCE_DIR}/python"
  "QEL_FOREGROUND=1"
  "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "QEL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# qel_add_test(NAME SOURCES a.cc b.cc LIBS lib1 lib2 [LABELS label] [TIMEOUT seconds])
# Builds one GoogleTest executable and registers each of its tests with CTest.
# TIMEOUT (default 300) bounds each test; tests that run slow outside tools
# (the package build) take more, since CI may run on a busy machine.
function(qel_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock qel_test_main)
  # Tests (and their discovery) run under env(1) with the test environment: a
  # list-valued ENVIRONMENT property does not survive test discovery whole.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR "/usr/bin/env;${QEL_TEST_ENVIRONMENT}")
  set(labels)
  if(T_LABELS)
    # Test discovery passes properties on as a flat list, so only one label
    # survives. Join words into one label (ctest -L takes a regex: -L daemon
    # also selects daemon_crash).
    list(LENGTH T_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "qel_add_test(${name}): give one label, such as daemon_crash")
    endif()
    set(labels LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE ${QEL_TEST_SKIP_STATUS} ${labels})
endfunction()

# qel_test_runs_programs(TEST PROGRAM...): TEST runs the project's programs
# PROGRAM...: each is built before it, and its path reaches the test's code
# as PROGRAM_PATH (the target name in upper case).
function(qel_test_runs_programs test)
  foreach(program ${ARGN})
    string(TOUPPER ${program} name)
    target_compile_definitions(${test} PRIVATE ${name}_PATH="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(${test} ${ARGN})
endfunction()

# qel_add_subdirs(): adds every direct subfolder holding a CMakeLists.txt, so
# tools and benchmarks can be added without editing a shared list.
function(qel_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
