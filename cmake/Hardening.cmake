# Hardened binaries by the platform's conventions: the compiler and linker
# flags that Debian's dpkg-buildflags gives for DEB_BUILD_MAINT_OPTIONS
# hardening=+all (on Debian 12: -fstack-protector-strong,
# -Werror=format-security, -D_FORTIFY_SOURCE=2, -z relro, -z now), and
# position-independent executables.
#
# Only the hardening flags are taken: they are what hardening=+all adds to
# hardening=-all, so the build type keeps choosing the optimisation and the
# debug information, and the flags follow whatever the installed dpkg
# version makes of the feature (newer ones add more).
#
# _FORTIFY_SOURCE needs optimisation (glibc warns without it, fatally under
# -Werror), so a Debug build does not fortify; neither do the sanitizer and
# fuzz builds, whose interceptors replace the checked functions. Everything
# else applies to every build.

option(QV_HARDEN "Build with the platform's hardening flags (dpkg-buildflags)" ON)

if(QV_HARDEN)
  find_program(QV_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT QV_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: building without the hardening flags")
    return()
  endif()

  # The flags of dpkg-buildflags --get VARIABLE with hardening=+all that
  # hardening=-all does not give, as a list, into OUT.
  function(qv_hardening_flags variable out)
    foreach(mode all none)
      if(mode STREQUAL all)
        set(option hardening=+all)
      else()
        set(option hardening=-all)
      endif()
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${option}"
                ${QV_DPKG_BUILDFLAGS} --get ${variable}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed (${status})")
      endif()
      separate_arguments(flags_${mode} UNIX_COMMAND "${flags}")
    endforeach()
    foreach(flag IN LISTS flags_none)
      list(REMOVE_ITEM flags_all ${flag})
    endforeach()
    set(${out} ${flags_all} PARENT_SCOPE)
  endfunction()

  qv_hardening_flags(CPPFLAGS qv_cppflags)
  qv_hardening_flags(CFLAGS qv_cflags)
  qv_hardening_flags(CXXFLAGS qv_cxxflags)
  qv_hardening_flags(LDFLAGS qv_ldflags)

  foreach(flag IN LISTS qv_cppflags)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      if(NOT QV_SANITIZE AND NOT QV_FUZZ)
        add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${flag}>")
      endif()
    else()
      add_compile_options(${flag})
    endif()
  endforeach()
  foreach(flag IN LISTS qv_cflags)
    add_compile_options("$<$<COMPILE_LANGUAGE:C>:${flag}>")
  endforeach()
  foreach(flag IN LISTS qv_cxxflags)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${flag}>")
  endforeach()
  add_link_options(${qv_ldflags})

  # With POSITION_INDEPENDENT_CODE on, executables are linked as PIE.
  include(CheckPIESupported)
  check_pie_supported()
  set(qv_shown ${qv_cppflags} ${qv_cxxflags} ${qv_ldflags})
  set(qv_fortify ${qv_shown})
  list(FILTER qv_fortify INCLUDE REGEX "^-D_FORTIFY_SOURCE")
  list(FILTER qv_shown EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  list(JOIN qv_shown " " qv_shown)
  if(QV_SANITIZE OR QV_FUZZ)
    set(qv_shown "${qv_shown}, PIE; no ${qv_fortify} under the sanitizers")
  elseif(CMAKE_BUILD_TYPE STREQUAL Debug)
    set(qv_shown "${qv_shown}, PIE; no ${qv_fortify} in a Debug build")
  else()
    set(qv_shown "${qv_shown}, PIE, ${qv_fortify} outside Debug builds")
  endif()
  message(STATUS "Hardening: ${qv_shown}")
endif()
