# Reads packaging/platforms, the one table of Linux platforms. Included by
# the toolchain files, before project(), and by the project.
set(sordvane_platform_table ${CMAKE_CURRENT_LIST_DIR}/../packaging/platforms)
set(sordvane_platform_fields processor rpm triplet musl emulator flag marker packages)

# sordvane_platforms(VAR): every platform of the table, in its order.
function(sordvane_platforms var)
    file(STRINGS ${sordvane_platform_table} lines REGEX "^[^#]")
    set(names)
    foreach(line IN LISTS lines)
        string(REGEX MATCH "^[^ ]+" name "${line}")
        list(APPEND names ${name})
    endforeach()
    set(${var} ${names} PARENT_SCOPE)
endfunction()

# sordvane_platform(PLATFORM): its fields as sordvane_platform_FIELD in the
# caller's scope (packages as a list); stops when the table has no such
# platform.
function(sordvane_platform platform)
    file(STRINGS ${sordvane_platform_table} lines REGEX "^${platform} ")
    if(NOT lines)
        message(FATAL_ERROR "packaging/platforms has no platform '${platform}'")
    endif()
    string(REGEX REPLACE " +" ";" values "${lines}")
    list(POP_FRONT values)
    foreach(field IN LISTS sordvane_platform_fields)
        list(POP_FRONT values value)
        if(field STREQUAL "packages")
            string(REPLACE "," ";" value "${value}")
        endif()
        set(sordvane_platform_${field} "${value}" PARENT_SCOPE)
    endforeach()
endfunction()

# sordvane_platform_of(VAR PROCESSOR): the platform whose processor it is,
# empty when none: a native build names its processor, not its platform.
function(sordvane_platform_of var processor)
    sordvane_platforms(names)
    foreach(name IN LISTS names)
        sordvane_platform(${name})
        if(sordvane_platform_processor STREQUAL "${processor}")
            set(${var} ${name} PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${var} "" PARENT_SCOPE)
endfunction()
