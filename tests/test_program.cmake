# quorvale_test_program(<name>
#   SOURCES <file>...        the test program's sources (relative to the folder)
#   [LIBRARIES <lib>...]     linked privately; GTest::gtest_main always is
#   [DEPENDS <target>...]    built before the tests run: the watcher, tools
#   [DEFINITIONS <def>...]   private compile definitions
#   KIND <label>             what every test of the program needs: unit,
#                            process or netns (HACKING.md says what each means)
#   [SUBSET <labels> <gtest filter>]...
#                            tests matching the filter carry these labels
#                            (comma-separated) in place of KIND, e.g.
#                            SUBSET process "FileLockTest.*"
#   [TIMEOUT <seconds>]      each test's limit (default 120)
#   [PROPERTIES <name> <value>...])
#                            further test properties (a fixture, say)
#
# A test whose suite's name starts with "Slow" (TEST(SlowMailLibrary, ...),
# a fixture SlowFloodTest) waits out a real time limit or floods a segment:
# it carries the label slow besides its kind, so that it is declared slow
# where it is written. Every test also carries its area, the folder's name,
# so that "ctest -L registry" runs one area and
# "ctest -LE 'netns|slow|package'" the quick ones.
function(quorvale_test_program name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "KIND;TIMEOUT"
                        "SOURCES;LIBRARIES;DEPENDS;DEFINITIONS;SUBSET;PROPERTIES")
  if(NOT T_KIND)
    message(FATAL_ERROR "quorvale_test_program(${name}): KIND is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  get_filename_component(area ${CMAKE_CURRENT_SOURCE_DIR} NAME)

  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORVALE_TEST_BIN})

  # Each subset is discovered on its own; the rest of the program's tests
  # carry KIND. Labels are set by a file of our own that ctest reads after
  # the discovered tests: gtest_discover_tests would split a list property.
  set(rest "Slow*")
  set(groups "Slow*|${T_KIND},slow")
  list(LENGTH T_SUBSET n)
  set(i 0)
  while(i LESS n)
    list(GET T_SUBSET ${i} labels)
    math(EXPR j "${i} + 1")
    list(GET T_SUBSET ${j} filter)
    list(APPEND groups "${filter}|${labels}")
    if(rest)
      string(APPEND rest ":${filter}")
    else()
      set(rest "${filter}")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  list(APPEND groups "-${rest}|${T_KIND}")

  set(k 0)
  foreach(group ${groups})
    string(FIND "${group}" "|" bar REVERSE)
    string(SUBSTRING "${group}" 0 ${bar} filter)
    math(EXPR from "${bar} + 1")
    string(SUBSTRING "${group}" ${from} -1 labels)
    string(REPLACE "," ";" labels "${labels}")
    set(list_var ${name}_group${k}_tests)
    gtest_discover_tests(${name} TEST_FILTER "${filter}" TEST_LIST ${list_var}
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels${k}.cmake)
    file(WRITE ${label_file}
         "if(${list_var})\n"
         "  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${labels};${area}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
    math(EXPR k "${k} + 1")
  endforeach()
endfunction()
