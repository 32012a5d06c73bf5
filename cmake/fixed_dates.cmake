# Run by cpack before it archives the staged files: gives every file and
# folder the date of the last commit, so the archive does not depend on when
# the build ran.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
execute_process(COMMAND touch -h -d @${CPACK_SORDVANE_SOURCE_DATE_EPOCH}
                        ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
