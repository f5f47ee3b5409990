# PARVEL_SANITIZE: every target, tests and helpers included, is built with these sanitizers.
# A finding stops the program (no recovery), so a test that trips one fails.
if(PARVEL_SANITIZE)
    # An older cache may still hold the former on/off switch.
    if(PARVEL_SANITIZE MATCHES "^(ON|on|On|TRUE|true|1)$")
        set(PARVEL_SANITIZE "address,undefined" CACHE STRING "" FORCE)
    endif()
    if(PARVEL_SANITIZE MATCHES "thread" AND PARVEL_SANITIZE MATCHES "address")
        message(FATAL_ERROR "PARVEL_SANITIZE: thread cannot be combined with address")
    endif()
    add_compile_options(-fsanitize=${PARVEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${PARVEL_SANITIZE})
    message(STATUS "Sanitizers: ${PARVEL_SANITIZE}")
    # The repository's suppression files as every program's defaults, for the programs that start
    # from a cleared environment; linked into each program made after this point.
    add_library(parvel_sanitizer_defaults OBJECT "${PROJECT_SOURCE_DIR}/tools/sanitizers/default_options.c")
    target_compile_definitions(parvel_sanitizer_defaults PRIVATE PARVEL_SANITIZER_DIR="${PROJECT_SOURCE_DIR}/tools/sanitizers")
    link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:parvel_sanitizer_defaults>")
endif()
