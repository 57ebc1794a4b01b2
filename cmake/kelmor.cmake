# Build time. Most of a source's compile time went to the same few large headers (Qt, QCoro,
# nlohmann, GoogleTest), parsed again for every source. Every target precompiles the headers it
# can see, once (-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns that off, e.g. to check that every
# source includes what it uses).
#
# KELMOR_UNITY picks the targets whose sources compile in batches (one translation unit includes
# several sources, so what they share is compiled once per batch): ALL (the default) batches the
# libraries and the test executables, TESTS only the test executables, OFF none. Batching paid
# for the libraries too: the core library took 239 s of processor time one source at a time and
# 59 s in batches, both with the header cache. The sources of a batch share their
# anonymous namespaces and their using-directives, so in a batched target a helper, constant,
# fixture or logger at namespace scope needs a name no other source of the same target uses
# (`kOrdersLog`, not `kLog`; `ShiftsDaoTest`, not `Fixture`); the compiler names any clash, and
# -DKELMOR_UNITY=OFF shows whether a failure comes from batching at all.
set(KELMOR_UNITY ALL CACHE STRING "Targets compiled in batches of several sources: OFF, TESTS or ALL")
set_property(CACHE KELMOR_UNITY PROPERTY STRINGS OFF TESTS ALL)
set(KELMOR_UNITY_BATCH 8 CACHE STRING "Sources per batch of the unity build")

# kind is LIBRARY or TESTS.
function(kelmor_unity target kind)
    if(KELMOR_UNITY STREQUAL "ALL" OR (KELMOR_UNITY STREQUAL "TESTS" AND kind STREQUAL "TESTS"))
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                                   UNITY_BUILD_BATCH_SIZE ${KELMOR_UNITY_BATCH})
        # GCC takes every source of a batch for a header and then warns of each anonymous type
        # held by a template of another header (a coroutine frame): correct in a source of its own.
        target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
endfunction()

# The targets `target` sees the headers of: what it links, and what those pass on.
function(_kelmor_visible_targets out target)
    get_target_property(queue ${target} LINK_LIBRARIES)
    set(seen "")
    while(queue)
        list(POP_FRONT queue item)
        if(item MATCHES "^\\$<" OR NOT TARGET ${item} OR item IN_LIST seen)
            continue()  # $<LINK_ONLY:…> passes on no headers; plain libraries have none of ours
        endif()
        list(APPEND seen ${item})
        get_target_property(next ${item} INTERFACE_LINK_LIBRARIES)
        if(next)
            list(APPEND queue ${next})
        endif()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Precompiles, for `target`, the standard, Qt, QCoro, nlohmann, GoogleTest and Google Benchmark
# headers it can see. Only headers from outside the project: a change of ours never rebuilds a header cache.
function(kelmor_precompile target)
    _kelmor_visible_targets(visible ${target})
    set(headers <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional>
                <stdexcept> <string> <string_view> <utility> <vector>)
    if(Qt6::Core IN_LIST visible)
        list(APPEND headers <QByteArray> <QObject> <QString> <QTimer>)
    endif()
    if(QCoro6::Core IN_LIST visible)
        list(APPEND headers <QCoroTask>)
    endif()
    if(nlohmann_json::nlohmann_json IN_LIST visible)
        list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if(GTest::gtest IN_LIST visible)
        list(APPEND headers <gtest/gtest.h>)
    endif()
    if(benchmark::benchmark IN_LIST visible)
        list(APPEND headers <benchmark/benchmark.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The test executables hold test bodies and fixtures; what they test lives in the libraries,
# which keep the build type's full optimisation. At -O1 a batch of server tests compiled in three
# quarters of the time it took at -O2, and the tests compile for longer than anything else.
function(kelmor_test_optimisation target)
    target_compile_options(${target} PRIVATE
        $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:RelWithDebInfo,Release>>:-O1>)
endfunction()

# kelmor_package(NAME <lib> [NO_UNITY] [DEPS <targets...>] [TEST_DEPS <targets...>]
#                [EXCLUDE <folders...>])
# Builds one static library from every .cpp/.h under the folder except its tests/ and tools/
# (executables the package's CMakeLists.txt builds itself) and the EXCLUDE subfolders (libraries
# of their own), and one GoogleTest executable <lib>_tests from <folder>/tests/*.cpp when any
# exist. NO_UNITY compiles the library's sources one by one (its tests are still batched).
function(kelmor_package)
    cmake_parse_arguments(P "NO_UNITY" "NAME" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
    kelmor_precompile(${P_NAME})
    if(NOT P_NO_UNITY)
        kelmor_unity(${P_NAME} LIBRARY)
    endif()

    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp ${dir}/tests/*.h)
    if(tests)
        add_executable(${P_NAME}_tests ${tests})
        target_link_libraries(${P_NAME}_tests PRIVATE ${P_NAME} ${P_TEST_DEPS} kelmor_test_support)
        kelmor_use_allocator(${P_NAME}_tests)
        kelmor_precompile(${P_NAME}_tests)
        kelmor_unity(${P_NAME}_tests TESTS)
        kelmor_test_optimisation(${P_NAME}_tests)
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
