# The Linux platforms of packaging/platforms, as its one reader,
# packaging/platforms.py, checks and writes them into the build tree, in
# platforms.cmake: this file reads that, never the table. Included by the
# toolchain files, before project(), and by the project.
#
# try_compile's projects read the toolchain file again, in a tree of their
# own: they take the file the project's configure wrote.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES sordvane_platforms_file)
if(NOT sordvane_platforms_file)
    # Debian's, whatever PATH says, where it is there.
    find_program(SORDVANE_PYTHON3 python3 HINTS /usr/bin
                 DOC "The Python 3 that reads packaging/platforms when configuring")
    if(NOT SORDVANE_PYTHON3)
        message(FATAL_ERROR "python3 not found: configuring reads packaging/platforms through "
                "packaging/platforms.py, which needs it")
    endif()
    set(sordvane_platforms_file ${CMAKE_BINARY_DIR}/platforms.cmake)
    set(sordvane_platforms_reader ${CMAKE_CURRENT_LIST_DIR}/../packaging/platforms.py)
    execute_process(COMMAND ${SORDVANE_PYTHON3} ${sordvane_platforms_reader} cmake ${sordvane_platforms_file}
                    RESULT_VARIABLE failed ERROR_VARIABLE why ERROR_STRIP_TRAILING_WHITESPACE)
    if(failed)
        message(FATAL_ERROR "${why}")
    endif()
    # An edited table configures the tree again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_LIST_DIR}/../packaging/platforms ${sordvane_platforms_reader})
endif()
include(${sordvane_platforms_file})

# sordvane_platforms(VAR): every platform of the table, in its order.
function(sordvane_platforms var)
    set(${var} ${sordvane_platform_names} PARENT_SCOPE)
endfunction()

# sordvane_platform(PLATFORM): its columns as sordvane_platform_COLUMN in
# the caller's scope (packages as a list); stops when the table has no such
# platform.
function(sordvane_platform platform)
    if(NOT platform IN_LIST sordvane_platform_names)
        message(FATAL_ERROR "packaging/platforms has no platform '${platform}'")
    endif()
    foreach(column IN LISTS sordvane_platform_columns)
        set(sordvane_platform_${column} "${sordvane_platform_${platform}_${column}}" PARENT_SCOPE)
    endforeach()
endfunction()

# sordvane_platform_of(VAR PROCESSOR): the platform whose processor it is,
# empty when none: a native build names its processor, not its platform.
function(sordvane_platform_of var processor)
    foreach(name IN LISTS sordvane_platform_names)
        if(sordvane_platform_${name}_processor STREQUAL "${processor}")
            set(${var} ${name} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${var} "" PARENT_SCOPE)
endfunction()
