# The manual as it ships, in the build tree: ${sordvane_manual}. The Linux
# packages install it gzipped, the Windows ones render it as README.txt.
#
# docs/sordvane.1 leaves its date and its footer to the build, so that
# neither can go stale: the shipped copy
# gets the date of the page's last commit (from packaging/commit.cmake in a
# source archive; of the file itself when it has changes not yet committed,
# or when there is no git), and the version from the project() line. Run as a script, this file writes that copy:
#
#   cmake -DSOURCE_DIR=DIR -DVERSION=X.Y.Z -DOUTPUT=FILE -P manual.cmake

if(CMAKE_SCRIPT_MODE_FILE)
    set(page ${SOURCE_DIR}/docs/sordvane.1)
    if(EXISTS ${SOURCE_DIR}/packaging/commit.cmake)
        # A source archive: git, if any, is some other repository's.
        include(${SOURCE_DIR}/packaging/commit.cmake)
        set(epoch ${sordvane_manual_epoch})
    else()
        # Without the optional locks status leaves the index alone, which
        # would otherwise bring this command back at every build.
        execute_process(COMMAND git --no-optional-locks status --porcelain -- docs/sordvane.1
                        WORKING_DIRECTORY ${SOURCE_DIR}
                        OUTPUT_VARIABLE changes RESULT_VARIABLE no_git ERROR_QUIET)
        if(NOT no_git AND changes STREQUAL "")
            execute_process(COMMAND git log -1 --format=%ct -- docs/sordvane.1
                            WORKING_DIRECTORY ${SOURCE_DIR}
                            OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
    endif()
    if(NOT epoch)
        file(TIMESTAMP ${page} epoch "%s" UTC)
    endif()
    # string(TIMESTAMP) formats the current time, or this one when set.
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
    string(TIMESTAMP month "%B" UTC)
    string(TIMESTAMP day "%d" UTC)
    string(TIMESTAMP year "%Y" UTC)
    math(EXPR day "${day}")

    file(READ ${page} text)
    foreach(line ".Dd $Mdocdate$" ".Os")
        string(FIND "${text}" "\n${line}\n" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${page} has no line \"${line}\" for the build to fill in")
        endif()
    endforeach()
    string(REPLACE "\n.Dd $Mdocdate$\n" "\n.Dd ${month} ${day}, ${year}\n" text "${text}")
    string(REPLACE "\n.Os\n" "\n.Os sordvane ${VERSION}\n" text "${text}")
    file(WRITE ${OUTPUT} "${text}")
    return()
endif()

set(sordvane_manual ${PROJECT_BINARY_DIR}/docs/sordvane.1)
# Every commit moves git's index, so the date is looked up again after one.
execute_process(COMMAND git rev-parse --path-format=absolute --git-path index
                WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                OUTPUT_VARIABLE sordvane_git_index OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT EXISTS "${sordvane_git_index}")
    set(sordvane_git_index "")
endif()
add_custom_command(OUTPUT ${sordvane_manual}
                   COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
                           -DOUTPUT=${sordvane_manual} -P ${CMAKE_CURRENT_LIST_FILE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/sordvane.1 ${CMAKE_CURRENT_LIST_FILE}
                           ${sordvane_git_index}
                   COMMENT "Preparing the manual")
