# Run by CPack on the staged files just before it packs them: strips the binaries as a Debian
# package build does, without the .comment and .note sections that CPack's own strip leaves.
file(GLOB binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(binary ${binaries})
  execute_process(COMMAND "${CPACK_KOLV_STRIP}" --remove-section=.comment --remove-section=.note
                          "${binary}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${CPACK_KOLV_STRIP} ${binary} failed")
  endif()
endforeach()
