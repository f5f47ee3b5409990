# Writes the channel descriptor page with the source revision the build is made from. Runs when the
# revision may have changed; the file is rewritten only when its text changes, so the page table is
# rebuilt only then, and the stamp records the run.
#   cmake -DTEMPLATE= -DOUTPUT= -DSTAMP= -DSOURCE_DIR= -DGIT= -DPARVEL_VERSION= -DPARVEL_IDENTIFIER=
#         -DPARVEL_RELEASE_PAGE= -P write_channel_descriptor.cmake

# A tree outside git (a source archive) has no revision to name: it reads as forty zeros.
set(PARVEL_COMMIT "0000000000000000000000000000000000000000")
if(GIT)
    execute_process(
        COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
        OUTPUT_VARIABLE head
        OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status
        ERROR_QUIET)
    if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        string(LENGTH "${head}" length)
        if(length EQUAL 40)
            set(PARVEL_COMMIT "${head}")
        endif()
    endif()
endif()

file(READ "${TEMPLATE}" template)
string(CONFIGURE "${template}" text @ONLY)
set(current "")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL text)
    file(WRITE "${OUTPUT}" "${text}")
endif()
if(STAMP)
    file(TOUCH "${STAMP}")
endif()
