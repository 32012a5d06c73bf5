# The manual, the changelog and the licence as Debian lays them out: pages and
# changelogs gzipped without a name or time in the header (gzip -n), and the
# licence as a machine-readable copyright file made from LICENSE.

set(sordvane_docs ${PROJECT_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${sordvane_docs})

foreach(doc sordvane.1 changelog)
    add_custom_command(OUTPUT ${sordvane_docs}/${doc}.gz
                       COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/${doc} > ${sordvane_docs}/${doc}.gz
                       DEPENDS ${PROJECT_SOURCE_DIR}/docs/${doc}
                       COMMENT "Compressing ${doc}")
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
