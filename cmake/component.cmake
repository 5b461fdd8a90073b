# A component is one folder of src/, declared once, in that folder:
#
#   pellion_component(journal SOURCES journal.cpp … DEPENDS models PRIVATE SQLiteCpp sqlite3)
#
# - its library pellion_<name> from SOURCES, linking the components it builds on (DEPENDS:
#   public, USES: private) and other libraries (PUBLIC, PRIVATE);
# - its tests, tests/<name>_*_test.cpp, and benchmarks, bench/<name>_*_bench.cpp, found by the
#   folder's name: they link the library (or TESTS_LINK), and the station rig with RIG;
# - each test registered as <name>.<Suite>.<Test>, so `ctest -R '^journal\.'` runs exactly the
#   journal's tests.
# NO_LIBRARY declares a group of tests without a library of its own (the whole program, the
# installed files); INTERFACE a header-only component.
function(pellion_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_LIBRARY;INTERFACE;RIG" ""
                        "SOURCES;DEPENDS;USES;PUBLIC;PRIVATE;TESTS_LINK")
  set(library pellion_${name})
  set(public "")
  foreach(dep ${arg_DEPENDS})
    list(APPEND public pellion_${dep})
  endforeach()
  list(APPEND public ${arg_PUBLIC})
  set(private "")
  foreach(dep ${arg_USES})
    list(APPEND private pellion_${dep})
  endforeach()
  list(APPEND private ${arg_PRIVATE})
  if(arg_INTERFACE)
    add_library(${library} INTERFACE)
    target_link_libraries(${library} INTERFACE ${public})
  elseif(NOT arg_NO_LIBRARY)
    add_library(${library} STATIC ${arg_SOURCES})
    target_link_libraries(${library} PUBLIC ${public} PRIVATE ${private})
  endif()
  set(tests_link ${arg_TESTS_LINK})
  if(NOT tests_link AND NOT arg_NO_LIBRARY)
    set(tests_link ${library})
  endif()
  set_property(GLOBAL APPEND PROPERTY PELLION_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY PELLION_COMPONENT_${name}_TESTS_LINK ${tests_link})
  set_property(GLOBAL PROPERTY PELLION_COMPONENT_${name}_RIG ${arg_RIG})
endfunction()

# The components in the order they were declared, and what their tests link.
function(pellion_components out)
  get_property(names GLOBAL PROPERTY PELLION_COMPONENTS)
  set(${out} ${names} PARENT_SCOPE)
endfunction()
function(pellion_component_tests_link name out_link out_rig)
  get_property(link GLOBAL PROPERTY PELLION_COMPONENT_${name}_TESTS_LINK)
  get_property(rig GLOBAL PROPERTY PELLION_COMPONENT_${name}_RIG)
  set(${out_link} ${link} PARENT_SCOPE)
  set(${out_rig} ${rig} PARENT_SCOPE)
endfunction()

# Makes an executable of every <folder>_<what>_<kind>.cpp of the calling folder (tests/, bench/)
# for each component, linking what that component's tests link, the station rig where it says
# RIG, the loopback fakes' HTTP library where there is one, and LINK; INCLUDE adds include
# folders. Sets `out` to the executables made; each names its component in the target property
# PELLION_COMPONENT.
function(pellion_component_programs kind out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "LINK;INCLUDE")
  pellion_components(components)
  set(made "")
  foreach(prefix ${components})
    pellion_component_tests_link(${prefix} lib rig)
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${prefix}_*_${kind}.cpp)
    foreach(f ${files})
      get_filename_component(name ${f} NAME_WE)
      add_executable(${name} ${f})
      target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${arg_INCLUDE})
      target_link_libraries(${name} PRIVATE ${lib} ${arg_LINK})
      if(rig)
        target_link_libraries(${name} PRIVATE pellion_station_rig)
      endif()
      if(HTTPLIB_FOUND)
        target_link_libraries(${name} PRIVATE PkgConfig::HTTPLIB)
      endif()
      set_target_properties(${name} PROPERTIES PELLION_COMPONENT ${prefix})
      list(APPEND made ${name})
    endforeach()
  endforeach()
  set(${out} ${made} PARENT_SCOPE)
endfunction()
