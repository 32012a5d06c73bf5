# The manual as it ships, in the build tree: ${sordvane_manual}. The Linux
# packages install it gzipped, the Windows ones render it as README.txt.
set(sordvane_manual ${PROJECT_BINARY_DIR}/docs/sordvane.1)
add_custom_command(OUTPUT ${sordvane_manual}
                   COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/sordvane.1 ${sordvane_manual}
                   DEPENDS ${PROJECT_SOURCE_DIR}/docs/sordvane.1
                   COMMENT "Preparing the manual")
