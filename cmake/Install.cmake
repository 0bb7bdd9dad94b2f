# What `cmake --install build --prefix P` puts on a host, and where:
#
#   P/bin/                       the tools (cmhost, qvrules, ...)
#   P/lib/quorvane/              the module libfm_qv.so and its libraries
#                                (libpcm.so, libdatabase.so and its
#                                PostgreSQL backend, libtrace.so)
#   P/share/man/man1, man5       a manual page for each tool and settings file
#   P/share/doc/quorvane/        the README, the notes on the SQL schema,
#                                the example deployment, the copyright file
#                                and the changelog
#   P/share/quorvane/sql/        the SQL schema of each store
#
# The libraries are private to the module and its tools, so they live in the
# module's own folder rather than beside the system's libraries. Every
# installed binary finds them relative to itself ($ORIGIN), so an installed
# tree that is moved or copied elsewhere still runs.

set(QV_INSTALL_BINDIR bin)
set(QV_INSTALL_MODULEDIR lib/quorvane)
set(QV_INSTALL_DOCDIR share/doc/quorvane)
set(QV_INSTALL_MANDIR share/man)
set(QV_INSTALL_SQLDIR share/quorvane/sql)

file(RELATIVE_PATH qv_bin_to_module /${QV_INSTALL_BINDIR} /${QV_INSTALL_MODULEDIR})

# cmhost falls back on the installed module when none is beside it.
target_compile_definitions(cmhost PRIVATE QV_INSTALLED_MODULE_DIR="${qv_bin_to_module}")

# The tools' manual pages are made from their --help by help2man.
find_program(QV_HELP2MAN help2man REQUIRED)
find_program(QV_GZIP gzip REQUIRED)
set(qv_man_build_dir ${CMAKE_BINARY_DIR}/man)

# Compresses the page SOURCE into the build's man folder and installs it in
# section SECTION.
function(qv_install_manpage source section)
  get_filename_component(page ${source} NAME)
  set(out ${qv_man_build_dir}/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_man_build_dir}
    COMMAND ${QV_GZIP} -9nc ${source} > ${out}
    DEPENDS ${source})
  string(MAKE_C_IDENTIFIER "manpage_${page}" target)
  add_custom_target(${target} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${QV_INSTALL_MANDIR}/man${section})
endfunction()

# Where the libraries are, for the installed binaries and for those of the
# build folder. A binary whose path differs between the two would be linked
# by CMake with the build folder's path padded with empty entries, to make
# room for rewriting it in place at install time, and the loader reads an
# empty entry as the current folder. So each binary is linked with a path of
# its own that is not padded that way: the libraries find one another beside
# themselves ($ORIGIN) in both places; a tool is linked with $ORIGIN padded
# with "/." (the same folder) to the length of its installed path, which the
# installed copy gets in its place.
set(qv_tool_rpath "$ORIGIN/${qv_bin_to_module}")
set(qv_tool_build_rpath "$ORIGIN")
string(LENGTH "${qv_tool_rpath}" qv_tool_rpath_length)
string(LENGTH "${qv_tool_build_rpath}" qv_length)
while(qv_length LESS qv_tool_rpath_length)
  string(APPEND qv_tool_build_rpath "/.")
  string(LENGTH "${qv_tool_build_rpath}" qv_length)
endwhile()

# Installs the tool TARGET in the bin folder with its manual page, which
# help2man makes from the tool's --help; SUMMARY is the page's one-line NAME.
# man/TARGET.h2m, when present, adds sections the help text does not hold.
function(qv_install_tool target summary)
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                             INSTALL_RPATH "${qv_tool_build_rpath}")
  install(TARGETS ${target} RUNTIME DESTINATION ${QV_INSTALL_BINDIR})
  install(CODE "file(RPATH_CHANGE
    FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
    OLD_RPATH \"${qv_tool_build_rpath}\" NEW_RPATH \"${qv_tool_rpath}\")")
  set(page ${qv_man_build_dir}/${target}.1)
  set(include_file ${PROJECT_SOURCE_DIR}/man/${target}.h2m)
  set(include_args)
  set(include_deps)
  if(EXISTS ${include_file})
    set(include_args --include=${include_file})
    set(include_deps ${include_file})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_man_build_dir}
    COMMAND ${QV_HELP2MAN} --no-info --section=1 --name=${summary}
            --version-string=${PROJECT_VERSION} ${include_args}
            --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include_deps}
    VERBATIM)
  qv_install_manpage(${page} 1)
endfunction()

# The module and its libraries, all in the module's folder: each finds the
# others beside itself.
set(qv_libraries fm_qv pcm database_library database_postgresql trace)
set_target_properties(${qv_libraries} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
install(TARGETS ${qv_libraries} LIBRARY DESTINATION ${QV_INSTALL_MODULEDIR})

# One line a tool.
qv_install_tool(cmhost "load a facility module and call its opcode for each input flist")
qv_install_tool(qvrules "check the quorvane settings files and explain the module's decisions")
qv_install_tool(qvevents "list, follow, acknowledge, check and prune the events in the quorvane event store")

qv_install_manpage(${PROJECT_SOURCE_DIR}/man/quorvane.cnf.5 5)
qv_install_manpage(${PROJECT_SOURCE_DIR}/man/event_code.txt.5 5)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${QV_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${QV_INSTALL_DOCDIR}/examples)
# The schema SQL files, for a DBA who creates the tables ahead of time; the
# notes on them with the rest of the documentation.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/database/sql/ DESTINATION ${QV_INSTALL_SQLDIR}
        PATTERN README.md EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/database/sql/README.md DESTINATION ${QV_INSTALL_DOCDIR}/sql)
