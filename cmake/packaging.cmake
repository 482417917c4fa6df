# What an install lays out, and the packages made of it: the Debian package, the Windows
# zip and the source tarball.
include(GNUInstallDirs)
include(${PROJECT_SOURCE_DIR}/cmake/news.cmake)

# The packages' times come from SOURCE_DATE_EPOCH, or when it is not set, from the date of
# the newest release in NEWS, which the source tarball holds too: two runs on the same
# sources give the same bytes, from a clone or from the tarball. The manual page is dated
# that day.
quarmel_newest_release(${PROJECT_SOURCE_DIR}/NEWS QUARMEL_RELEASE_VERSION QUARMEL_RELEASE_EPOCH
                       QUARMEL_RELEASE_DATE)
if(NOT QUARMEL_RELEASE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The newest release in NEWS is ${QUARMEL_RELEASE_VERSION}, the project's "
                      "version ${PROJECT_VERSION}: add the release to NEWS")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS)
configure_file(cmake/cpack_project_config.cmake.in
               ${PROJECT_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)

# Windows has a zip of its own, laid out as Windows users find their way in one.
if(WIN32)
  include(${PROJECT_SOURCE_DIR}/cmake/windows_package.cmake)
  return()
endif()

# Every install: the programs, the licence and the release notes, the manual page and the
# bash completion. The files that only the Debian package carries are in the component
# debian, which a plain install leaves out.
# An uninstall removes the files that install_manifest.txt lists, then the directories that
# install_directories.txt beside it lists: those the install made, deepest first.
set(quarmel_install_destinations ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_directories.cmake\")
  quarmel_absent_directories(\"${quarmel_install_destinations}\" quarmel_absent_before)")
install(TARGETS quarmel quarmex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Debian package carries these two as its copyright file and its changelog.
install(FILES LICENSE NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
# A stripped install also drops the compilers' version notes, which the programs never read.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program quarmel quarmex)
        set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${installed}\"
                        RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_OBJCOPY} could not take .comment out of \${installed}\")
        endif()
      endforeach()
    endif()")
endif()

find_program(QUARMEL_GZIP gzip)
if(NOT QUARMEL_GZIP)
  message(FATAL_ERROR "gzip is needed to compress the manual page and the changelog")
endif()
# gzip -9n: the smallest file, and no name or time in it, so that two builds give the same.
function(quarmel_gzip source target)
  add_custom_command(OUTPUT ${target}
                     COMMAND ${QUARMEL_GZIP} -9nc ${source} > ${target}
                     DEPENDS ${source} VERBATIM)
endfunction()

# The manual with the project's version and the release's date; one page serves both
# programs, and quarmex's is a link to it.
set(manual_dir ${PROJECT_BINARY_DIR}/man)
configure_file(man/quarmel.1.in ${manual_dir}/quarmel.1 @ONLY)
quarmel_gzip(${manual_dir}/quarmel.1 ${manual_dir}/quarmel.1.gz)
file(CREATE_LINK quarmel.1.gz ${manual_dir}/quarmex.1.gz SYMBOLIC)
install(FILES ${manual_dir}/quarmel.1.gz ${manual_dir}/quarmex.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# bash-completion loads a command's completion from a file of the command's name; one
# script serves both programs.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/completion)
file(CREATE_LINK quarmel ${PROJECT_BINARY_DIR}/completion/quarmex SYMBOLIC)
install(FILES completion/quarmel ${PROJECT_BINARY_DIR}/completion/quarmex
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(QUARMEL_MAINTAINER "Quarmel developers <quarmel@example.org>"
    CACHE STRING "Maintainer of the Debian package, and of its changelog's entries")

# The licence in the machine-readable copyright format: the text of LICENSE from its
# permission notice on, each line indented and each empty one a full stop.
file(READ LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" notice)
string(SUBSTRING "${licence}" ${notice} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?" "" quarmel_copyright_holder "${quarmel_copyright}")
set(doc_dir ${PROJECT_BINARY_DIR}/doc)
file(WRITE ${doc_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: quarmel\n"
     "\n"
     "Files: *\n"
     "Copyright: ${quarmel_copyright_holder}\n"
     "License: Expat\n"
     " ${licence}\n")

# The Debian changelog, made from the release notes.
add_custom_command(OUTPUT ${doc_dir}/changelog
                   COMMAND ${CMAKE_COMMAND} -DNEWS=${PROJECT_SOURCE_DIR}/NEWS
                           -DOUTPUT=${doc_dir}/changelog -DPACKAGE=quarmel
                           -DMAINTAINER=${QUARMEL_MAINTAINER}
                           -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                   DEPENDS NEWS cmake/debian_changelog.cmake cmake/news.cmake VERBATIM)
quarmel_gzip(${doc_dir}/changelog ${doc_dir}/changelog.gz)
add_custom_target(documentation ALL DEPENDS ${manual_dir}/quarmel.1.gz ${doc_dir}/changelog.gz)
install(FILES ${doc_dir}/copyright ${doc_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME quarmel COMPONENT debian EXCLUDE_FROM_ALL)
# After the last file of the install; named as CMake names its manifest.
install(CODE "
  set(list_file install_directories.txt)
  if(CMAKE_INSTALL_COMPONENT)
    set(list_file install_directories_\${CMAKE_INSTALL_COMPONENT}.txt)
  endif()
  quarmel_note_made_directories(\"${PROJECT_BINARY_DIR}/\${list_file}\"
                                \"\${quarmel_absent_before}\")")

set(CPACK_PACKAGE_NAME quarmel)
set(CPACK_PACKAGE_VENDOR "Quarmel")
set(CPACK_PACKAGE_CONTACT "${QUARMEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split a file into numbered pieces, or join them back")
# One string: a list would reach the control file with its separators.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "Quarmel cuts a file into raw numbered pieces of a chosen size (FILE.001,\n"
       "FILE.002, ...) and joins such pieces back, byte for byte, for carrying huge\n"
       "files through size-limited media, file systems and mail. quarmel shows a\n"
       "progress line while splitting and joining; quarmex is the plain build.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
# One package of what a plain install lays out, with the Debian files in place of the
# licence and the release notes.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARMEL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The libraries the programs link, such as the C++ runtime where it is not built in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)

# The source tarball, quarmel-VERSION.tar.gz: the files git tracks, as they are in the work
# tree; without git, the tree but for what .gitignore names (the build trees among it).
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
# The patterns reach cpack through a file that reads each backslash once more: "\\\\."
# stands for the regular expression's "\.".
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\\\\\1" quarmel_source_pattern
       "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${quarmel_source_pattern}/(\\\\.git|build|\\\\.cache)/"
    "/compile_commands\\\\.json$" "/__pycache__/" "\\\\.pyc$")
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "${PROJECT_SOURCE_DIR};/")

include(CPack)
