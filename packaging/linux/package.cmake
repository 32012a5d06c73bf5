# What the Linux packages install, and how cpack packs it. The manual, the
# changelog and the licence are laid out as Debian does: pages and changelogs
# gzipped without a name or time in the header (gzip -n), and the licences
# as a machine-readable copyright file, copyright.in with LICENSE's text.
include(GNUInstallDirs)
# A distribution that packs the tool with its own tools writes its own
# copyright file and changelog into the same folder.
option(SORDVANE_INSTALL_DEBIAN_DOCS
       "Install the Debian-format copyright file and changelog in the doc folder" ON)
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
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${sordvane_docs}/copyright @ONLY)

install(FILES ${sordvane_docs}/sordvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The monitoring agents' scripts, units and configuration, in one place for
# every Linux package: packaging/monitoring but its Windows files. A file
# whose name has no dot is a program.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/monitoring/ DESTINATION ${CMAKE_INSTALL_DATADIR}/sordvane
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE
        PATTERN windows EXCLUDE
        REGEX "/[^/.]+$" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                     WORLD_READ WORLD_EXECUTE)
if(SORDVANE_INSTALL_DEBIAN_DOCS)
    install(FILES ${sordvane_docs}/changelog.gz ${sordvane_docs}/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The packages. Staged files get the date of the last commit.
set(CPACK_SORDVANE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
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
# Debian's and the RPM's name for the platform come from packaging/platforms.
# A native build asks dpkg and rpm; cpack would label a cross-built package
# with the build machine's architecture, so a cross build for a processor
# the table lacks says so. It still builds and installs: a distribution
# packs it with its own tools.
if(NOT CMAKE_CROSSCOMPILING)
elseif(NOT SORDVANE_PLATFORM)
    message(WARNING "packaging/platforms lists no platform of the processor "
            "'${CMAKE_SYSTEM_PROCESSOR}' of this cross build: cpack would label its packages "
            "with this machine's architecture (HACKING.md, \"Adding a platform\").")
else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${sordvane_platform_architecture})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${sordvane_platform_rpm})
endif()

# The RPM for the Red Hat family (glibc 2.34 and later), built by Debian's
# rpmbuild from the files staged for the .deb. Only the licence moves: it
# goes where that family keeps licences, in place of Debian's copyright file
# (rpm_layout.cmake).
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP Applications/Internet)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/sordvane/LICENSE")
# Folders that the filesystem package owns.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/licenses)
# The packager, and what rpmbuild does on its own, undone:
# - its post-install scripts would strip the binary again and recompress the
#   manual; the package carries them as built, the binary byte for byte the
#   one in the .deb;
# - no /usr/lib/.build-id links, which pair a binary with a debuginfo
#   package that this one does not have;
# - the same bytes from every build of a commit: the build time is
#   SOURCE_DATE_EPOCH (set by fixed_dates.cmake when the caller has not),
#   no file is dated later than it, and the build host is fixed. The payload
#   is compressed as the Red Hat family's own packages are, in one thread.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${sordvane_maintainer}
%define __os_install_post %{nil}
%define _build_id_links none
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _binary_payload w19.zstdio")
set(CPACK_RPM_CHANGELOG_FILE ${sordvane_docs}/rpm-changelog)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/rpm_layout.cmake
    ${CMAKE_CURRENT_LIST_DIR}/fixed_dates.cmake)

# The RPM's %changelog, made from the Debian changelog: one entry per
# release, newest first, its release number appended to the version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/changelog)
# Read line by line without CMake lists, which would split a line at a
# semicolon.
file(READ ${PROJECT_SOURCE_DIR}/docs/changelog changelog)
set(rpm_changelog "")
set(entry "")
while(NOT changelog STREQUAL "")
    string(FIND "${changelog}" "\n" end)
    if(end EQUAL -1)
        string(LENGTH "${changelog}" end)
    endif()
    string(SUBSTRING "${changelog}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${changelog}" ${end} -1 changelog)
    if(line MATCHES "^sordvane \\(([^)]+)\\)")
        set(entry_version ${CMAKE_MATCH_1})
        set(entry "")
    elseif(line MATCHES "^  \\* (.*)")
        string(APPEND entry "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)")
        string(APPEND entry "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z]+), ([0-9]+) ([A-Z][a-z]+) ([0-9]+) ")
        string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
               "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${entry_version}-${CPACK_RPM_PACKAGE_RELEASE}\n"
               "${entry}\n")
    endif()
endwhile()
file(WRITE ${CPACK_RPM_CHANGELOG_FILE} "${rpm_changelog}")
include(CPack)
