# Folders are modules: each folder's CMakeLists.txt makes one static library of the
# .cc files beside it (tests live under tests/, mirroring the folder).
#
#   scopegate_module(<target> [DEPS <targets>...])
#       the library <target> made of this folder's *.cc files
#   scopegate_tests(<target> [DEPS <targets>...])
#       one GoogleTest executable per *_test.cc in this folder, linked with <target>;
#       named after the folder and the file (tests/platform/http/router_test.cc
#       becomes platform_http_router_test)
function(scopegate_module target)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|/main)\\.cc$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

function(scopegate_tests target)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src ${srcs})
    get_filename_component(base ${src} NAME_WE)
    set(name ${prefix}_${base})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${target} ${T_DEPS} GTest::gtest GTest::gtest_main
                                          GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
