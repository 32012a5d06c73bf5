# The Windows packages' files, as script/package takes them from an install
# of this tree: the exe, README.txt (the manual and docs/windows.md as plain
# text), LICENSE, and in monitoring/ the Windows agents' script and
# configuration.
# script/package packs them into the zip and the MSI.
include(${CMAKE_CURRENT_LIST_DIR}/../manual.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(sordvane_readme ${PROJECT_BINARY_DIR}/README.txt)
add_custom_command(OUTPUT ${sordvane_readme}
                   COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/readme.py ${sordvane_manual}
                           ${PROJECT_SOURCE_DIR}/docs/windows.md ${sordvane_readme}
                   DEPENDS ${sordvane_manual} ${PROJECT_SOURCE_DIR}/docs/windows.md ${CMAKE_CURRENT_LIST_DIR}/readme.py
                   COMMENT "Rendering README.txt")
add_custom_target(sordvane_readme ALL DEPENDS ${sordvane_readme})

install(TARGETS sordvane RUNTIME DESTINATION .)
install(FILES ${sordvane_readme} LICENSE DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/monitoring/windows/ DESTINATION monitoring)
