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
endif()
