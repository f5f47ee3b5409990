# Small helpers so that every subsystem folder reads the same.

# parvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library named parvel_<name>; headers are included as "<folder>/<file>.h"
# from src/ (or from the project root for config/, capture/ and runtime/). With PARVEL_FUZZ it
# carries the coverage hooks the fuzzers steer by.
function(parvel_library name)
    cmake_parse_arguments(arg "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(parvel_${name} STATIC ${arg_SOURCES})
    target_include_directories(parvel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}")
    target_link_libraries(parvel_${name} PUBLIC ${arg_DEPS} PRIVATE ${arg_PRIVATE_DEPS})
    if(PARVEL_FUZZ)
        target_compile_options(parvel_${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
endfunction()

# parvel_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds] [LABELS ...] [FULL_ALLOCATION_STACKS]
#             [ALONE <Suite.Test>...])
# One GoogleTest executable; every TEST becomes its own CTest entry with a time limit,
# so a hang fails one test and not the run. FULL_ALLOCATION_STACKS has AddressSanitizer walk
# allocation stacks through system libraries built without frame pointers (slower), so that a
# library's own leak can be told from ours and suppressed by its frames. The ALONE tests measure
# how soon a person sees something: CTest runs each with no other test beside it, as a suite of
# window tests in parallel keeps a small machine's processors busy for seconds at a time.
function(parvel_test name)
    cmake_parse_arguments(arg "FULL_ALLOCATION_STACKS" "TIMEOUT" "SOURCES;DEPS;LABELS;ALONE" ${ARGN})
    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT 120)
    endif()
    add_executable(${name} ${arg_SOURCES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    # GCC's full debug information costs a quarter of a test's compile time; line tables and
    # function names are enough for a failing test's backtrace. Test code is compiled for
    # debugging (-Og), which takes a fifth off its compile time: the code under test keeps the
    # build's optimisation, and the tests' own code is never what they spend their time in.
    target_compile_options(${name} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-g1;-Og>")
    target_compile_definitions(${name} PRIVATE
        PARVEL_STAGE_DIR="${PARVEL_STAGE_DIR}"
        PARVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    if(arg_FULL_ALLOCATION_STACKS)
        set(allocation_stacks ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::fast_unwind_on_malloc=0")
    endif()
    # Each test is labelled with its executable, so a run can pick whole executables (ctest -L).
    # GTK's accessibility bridge stays off: on the shared test screen it may find the bus of a
    # test that has ended, and its failed connection leaks. Tests of accessibility start their
    # own bus and clear the setting for the programs they start.
    # Parameterised tests are named without their values: CTest keeps each test's last time under
    # its name in a file split at spaces, and only a name it can read back there gets its longest
    # tests started first. CTest lists each executable's tests when it starts, and a listing that
    # outlasts its limit ends the whole run: a sanitized window test program on a busy two-processor
    # machine took more than the default 5 s.
    if(NOT arg_ALONE)
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30
            PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${name};${arg_LABELS}" ENVIRONMENT NO_AT_BRIDGE=1
                ${allocation_stacks})
        return()
    endif()
    # The executable's tests are listed twice: all but the ALONE ones, then those with RUN_SERIAL.
    list(JOIN arg_ALONE ":" alone)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30 TEST_FILTER "-${alone}"
        PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${name};${arg_LABELS}" ENVIRONMENT NO_AT_BRIDGE=1
            ${allocation_stacks})
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30 TEST_FILTER "${alone}"
        PROPERTIES TIMEOUT ${arg_TIMEOUT} LABELS "${name};${arg_LABELS}" ENVIRONMENT NO_AT_BRIDGE=1
            RUN_SERIAL TRUE ${allocation_stacks})
endfunction()

# parvel_test_helper(<name> <OBJECT|STATIC> SOURCES ... [DEPS ...])
# Code that several test executables share, compiled once for all of them. Helpers with a
# static initializer are OBJECT libraries, so every executable that links them runs it.
function(parvel_test_helper name kind)
    cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
    add_library(${name} ${kind} ${arg_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PUBLIC ${arg_DEPS} GTest::gtest Threads::Threads)
    target_compile_options(${name} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-g1;-Og>")
    target_compile_definitions(${name} PRIVATE
        PARVEL_STAGE_DIR="${PARVEL_STAGE_DIR}"
        PARVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# parvel_share_test_headers(): with clang (the sanitizer builds), every test executable and test
# helper library under tests/ reuses one precompiled header (tests/common_headers.h: the standard,
# GoogleTest and JSON headers nearly every test includes), made once per build; it took about 40%
# off the tests' compile time. With GCC it did not pay: its header with full debug info is 150 MB, and loading it for each
# file cost as much as it saved. Only tests use it, so the libraries still prove their headers
# include what they use; -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds the tests without it.
function(parvel_share_test_headers)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    # A precompiled header only serves compiles with the flags it was made with. Its own target
    # takes the flags every test has: the global ones, GoogleTest's definitions and -pthread, which
    # the GTK packages add to some tests and so is given to all of them.
    file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/common_test_headers.cpp"
        CONTENT "// Only the precompiled test headers are made from this target.\n")
    add_library(parvel_common_test_headers OBJECT "${CMAKE_BINARY_DIR}/common_test_headers.cpp")
    target_link_libraries(parvel_common_test_headers PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
    target_compile_options(parvel_common_test_headers PRIVATE -pthread)
    target_precompile_headers(parvel_common_test_headers PRIVATE "${PROJECT_SOURCE_DIR}/tests/common_headers.h")

    parvel_targets_below("${PROJECT_SOURCE_DIR}/tests" targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(links ${target} LINK_LIBRARIES)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND links MATCHES "GTest::")
            target_compile_options(${target} PRIVATE -pthread)
            target_precompile_headers(${target} REUSE_FROM parvel_common_test_headers)
        endif()
    endforeach()
endfunction()

# parvel_targets_below(<folder> <variable>): the targets made so far in the folders of the build
# that lie in <folder> (the project's folder itself included).
function(parvel_targets_below top variable)
    set(found)
    set(folders "${PROJECT_SOURCE_DIR}")
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        if(folder STREQUAL top OR folder MATCHES "^${top}/")
            get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
            list(APPEND found ${targets})
        endif()
    endwhile()
    set(${variable} ${found} PARENT_SCOPE)
endfunction()

# parvel_reverse_unity_order(): every target lists its sources backwards, so a unity build batches
# each file after the files that followed it in the usual order. A file that compiles only because
# an earlier file of its batch declared or included what it uses (and so fails in a build of
# single files) then meets that file after itself and fails here too, unless a file on its other
# side provides the same. The test command's sanitized build takes this order, the normal build
# the usual one: both checks cost nothing beyond the builds that run anyway.
function(parvel_reverse_unity_order)
    parvel_targets_below("${PROJECT_SOURCE_DIR}" targets)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(sources ${target} SOURCES)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$" AND sources)
            list(REVERSE sources)
            set_property(TARGET ${target} PROPERTY SOURCES ${sources})
        endif()
    endforeach()
endfunction()
