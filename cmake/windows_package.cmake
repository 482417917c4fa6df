# The Windows install and its zip, quarmel-VERSION-win64.zip: both programs, the licence,
# the README and the manual as a web page (or as text where mandoc is missing), all in one
# folder. Nothing of a Unix install: no compressed manual pages, completions or links.
install(TARGETS quarmel quarmex RUNTIME DESTINATION .)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES README.md DESTINATION .)

set(manual_dir ${PROJECT_BINARY_DIR}/man)
configure_file(man/quarmel.1.in ${manual_dir}/quarmel.1 @ONLY)
find_program(QUARMEL_MANDOC mandoc)
find_program(QUARMEL_GROFF groff)
if(QUARMEL_MANDOC)
  set(manual_page ${manual_dir}/quarmel.html)
  set(render ${QUARMEL_MANDOC} -Thtml ${manual_dir}/quarmel.1)
elseif(QUARMEL_GROFF)
  # Plain text without the overstrikes and escapes of bold and underline.
  set(manual_page ${manual_dir}/quarmel.txt)
  set(render ${QUARMEL_GROFF} -mdoc -Tutf8 -P-cbou ${manual_dir}/quarmel.1)
else()
  message(FATAL_ERROR "The Windows manual is made with mandoc (or groff); neither was found")
endif()
add_custom_command(OUTPUT ${manual_page} COMMAND ${render} > ${manual_page}
                   DEPENDS ${manual_dir}/quarmel.1 VERBATIM)
add_custom_target(documentation ALL DEPENDS ${manual_page})
install(FILES ${manual_page} DESTINATION .)

set(CPACK_PACKAGE_NAME quarmel)
set(CPACK_PACKAGE_VENDOR "Quarmel")
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES ON)
include(CPack)
