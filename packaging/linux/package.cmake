# What the Linux packages install, and how cpack packs it. The manual, the
# changelog and the licence are laid out as Debian does: pages and changelogs
# gzipped without a name or time in the header (gzip -n), and the licence as
# a machine-readable copyright file made from LICENSE.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/../manual.cmake)
install(TARGETS sordvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(sordvane_docs ${PROJECT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${sordvane_docs})

foreach(doc ${sordvane_manual} ${PROJECT_SOURCE_DIR}/docs/changelog)
    get_filename_component(name ${doc} NAME)
    add_custom_command(OUTPUT ${sordvane_docs}/${name}.gz
                       COMMAND gzip -9 -n -c ${doc} > ${sordvane_docs}/${name}.gz
                       DEPENDS ${doc}
                       COMMENT "Compressing ${name}")
endforeach()
add_custom_target(sordvane_docs ALL DEPENDS ${sordvane_docs}/sordvane.1.gz ${sordvane_docs}/changelog.gz)

# In a copyright file a licence text is indented by one space and its blank
# lines are a lone dot.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
# The title and the copyright line are given by the fields above the text.
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" licence_text "${licence_text}")
string(STRIP "${licence_text}" licence_text)
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
string(REPLACE "\n \n" "\n .\n" licence_text "${licence_text}")
file(CONFIGURE OUTPUT ${sordvane_docs}/copyright CONTENT [[
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: sordvane
Upstream-Contact: @sordvane_maintainer@

Files: *
Copyright: @sordvane_copyright_holders@
License: Expat
@licence_text@
]] @ONLY)

install(FILES ${sordvane_docs}/sordvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${sordvane_docs}/changelog.gz ${sordvane_docs}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The packages. Staged files get the date of the last commit.
set(CPACK_SORDVANE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/fixed_dates.cmake)
set(CPACK_PACKAGE_VENDOR "The sordvane authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${sordvane_maintainer}")
# Lines of a control file's long description stay under 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
sordvane opens one IPv4 TCP connection to a host and port, closes it without
sending anything, and prints the set-up time in whole milliseconds, or 0 when
no connection came within 5 seconds. Its exit status tells a failed probe
from a rejected port.]])
# Dependencies come from what the binary links, not from a hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# cpack would otherwise label a cross-built package with the build
# machine's architecture.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
include(CPack)
