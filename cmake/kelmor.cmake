# kelmor_package(NAME <lib> [DEPS <targets...>] [TEST_DEPS <targets...>] [EXCLUDE <folders...>])
# Builds one static library from every .cpp/.h under the folder except its tests/ and tools/
# (executables the package's CMakeLists.txt builds itself) and the EXCLUDE subfolders (libraries
# of their own), and one GoogleTest executable <lib>_tests from <folder>/tests/*.cpp when any
# exist.
function(kelmor_package)
    cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/(tests|tools)/")
    foreach(folder IN LISTS P_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "^${dir}/${folder}/")
    endforeach()
    add_library(${P_NAME} STATIC ${srcs})
    target_include_directories(${P_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
    set_property(GLOBAL APPEND PROPERTY KELMOR_PACKAGE_LIBS ${P_NAME})

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp ${dir}/tests/*.h)
    if(tests)
        add_executable(${P_NAME}_tests ${tests})
        target_link_libraries(${P_NAME}_tests PRIVATE ${P_NAME} ${P_TEST_DEPS} kelmor_test_support)
        kelmor_use_allocator(${P_NAME}_tests)
        gtest_discover_tests(${P_NAME}_tests
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            # One variable per property: PRE_TEST discovery splits a list value at its ";" into
            # property names, which lost the second variable and the time limit.
            PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       ENVIRONMENT_MODIFICATION "KELMOR_TEST_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
                       TIMEOUT 300)
    endif()
endfunction()

# The server makes and frees small blocks at a high rate on several threads at once (requests,
# JSON, rows handed between the event loop and the database worker, which glibc's allocator
# serialises on its arenas' locks): under a rush it spent about a third of the event loop's
# time in malloc and free. tcmalloc serves them from a cache per thread. Optional, so that a
# machine without it still builds; the sanitizer builds keep the allocator they bring.
find_library(KELMOR_TCMALLOC NAMES tcmalloc_minimal libtcmalloc_minimal.so.4)
function(kelmor_use_allocator target)
    if(KELMOR_TCMALLOC AND NOT KELMOR_SANITIZE)
        target_link_libraries(${target} PRIVATE ${KELMOR_TCMALLOC})
    endif()
endfunction()
