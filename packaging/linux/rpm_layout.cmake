# Run by cpack before it archives the staged files. The Red Hat family keeps
# a package's licence in /usr/share/licenses/NAME, not in a Debian copyright
# file, so the RPM carries LICENSE there instead.
if(NOT CPACK_GENERATOR STREQUAL "RPM")
    return()
endif()
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share")
file(REMOVE "${staged}/doc/sordvane/copyright")
file(COPY "${CPACK_SORDVANE_SOURCE_DIR}/LICENSE" DESTINATION "${staged}/licenses/sordvane"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
