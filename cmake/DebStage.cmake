# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree of the Debian
# package, after the install step and before the package is made:
#
# - strips what the install step's strip leaves and Debian does not ship,
#   the .comment (compiler versions) and .note sections of every ELF file;
# - sets the package's Depends from dpkg-shlibdeps on those files, our own
#   private libraries being found in the staged library folder.
#
# cmake/Package.cmake says why this is not CPack's own dependency step.

set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(libdir ${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QV_LIBRARY_DIR})

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${stage}/*")
set(elf_files)
foreach(file IN LISTS staged)
  if(NOT IS_SYMLINK ${file})
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files ${file})
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "DebStage: no ELF file under ${stage}")
endif()

foreach(file IN LISTS elf_files)
  execute_process(COMMAND ${CPACK_QV_STRIP} --remove-section=.comment --remove-section=.note ${file}
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "DebStage: strip ${file}: ${error}")
  endif()
endforeach()

# dpkg-shlibdeps wants a debian/control in its working folder; an empty one
# does, outside the staged tree so that it is not packed.
set(work ${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps)
file(REMOVE_RECURSE ${work})
file(WRITE ${work}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info -l${libdir} ${elf_files}
                WORKING_DIRECTORY ${work}
                OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE error RESULT_VARIABLE status)
file(REMOVE_RECURSE ${work})
if(NOT status EQUAL 0 OR NOT shlibdeps MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "DebStage: dpkg-shlibdeps failed (${status}): ${error}${shlibdeps}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
