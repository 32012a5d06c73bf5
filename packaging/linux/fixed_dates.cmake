# Run by cpack before it archives the staged files: gives every file and
# folder the date of the last commit (or SOURCE_DATE_EPOCH when set), so the
# archive does not depend on when the build ran. rpmbuild, which cpack starts
# next, dates the RPM by SOURCE_DATE_EPOCH, so it is set for it here.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "" AND EXISTS "${CPACK_SORDVANE_SOURCE_DIR}/packaging/commit.cmake")
    # A source archive says what git would.
    include("${CPACK_SORDVANE_SOURCE_DIR}/packaging/commit.cmake")
    set(epoch ${sordvane_commit_epoch})
elseif(epoch STREQUAL "")
    execute_process(COMMAND git -C "${CPACK_SORDVANE_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
execute_process(COMMAND touch -h -d @${epoch} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged}
                COMMAND_ERROR_IS_FATAL ANY)
