# The manual pages, gzip-compressed without a name or time stamp (gzip -9n)
# as Debian wants them, or as HTML for Windows, and the documents beside the
# programs.
if(WIN32)
  install(FILES doc/README-Windows.txt TYPE DOC RENAME README.txt)
else()
  install(FILES README.md TYPE DOC)
  install(FILES completions/swugimg DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
if(SWUG_DEBIAN)
  # Debian's names: the licence as a machine-readable copyright file, made
  # from LICENSE, and the changelog compressed.
  file(READ LICENSE licence)
  string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" terms "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REGEX REPLACE "\n" "\n " terms "${terms}")
  string(REGEX REPLACE "\n $" "\n" terms "${terms}")
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" holder "${licence}")
  file(WRITE ${PROJECT_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: swug\n\n"
    "Files: *\nCopyright: ${CMAKE_MATCH_1}\nLicense: Expat\n ${terms}")
  install(FILES ${PROJECT_BINARY_DIR}/copyright TYPE DOC)
  add_custom_command(OUTPUT changelog.gz
    COMMAND sh -c "\"$0\" \"$1\" \"$2\" | gzip -9n > changelog.gz" ${PROJECT_SOURCE_DIR}/tools/debian-changelog
      ${PROJECT_SOURCE_DIR}/CHANGELOG.md "${SWUG_MAINTAINER}"
    DEPENDS CHANGELOG.md tools/debian-changelog VERBATIM)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz TYPE DOC)
  set(outputs ${PROJECT_BINARY_DIR}/changelog.gz)
else()
  install(FILES LICENSE CHANGELOG.md TYPE DOC)
endif()
if(NOT WIN32)
  list(APPEND compressed doc/swug.1=swug.1 doc/swugimg.1=swugimg.1)
endif()

# Windows has no man: the manuals go as HTML, made by mandoc with the
# release in the place of the system's name, so that every build gives the
# same bytes. They link to each other, and to other pages on man7.org.
if(WIN32)
  find_program(SWUG_MANDOC mandoc)
  if(NOT SWUG_MANDOC)
    message(FATAL_ERROR "The Windows package holds the manuals as HTML, which mandoc makes (Debian: apt-get install mandoc)")
  endif()
  foreach(page swug swugimg)
    add_custom_command(OUTPUT ${page}.html
      COMMAND sh -c "\"$0\" -T html -I os=\"$1\" -O \"$2\" ${page}.1 > \"$3\"" ${SWUG_MANDOC}
        "swug ${PROJECT_VERSION}" "man=%N.html;https://man7.org/linux/man-pages/man%S/%N.%S.html"
        ${PROJECT_BINARY_DIR}/${page}.html
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/doc DEPENDS doc/${page}.1 VERBATIM)
    list(APPEND outputs ${PROJECT_BINARY_DIR}/${page}.html)
    install(FILES ${PROJECT_BINARY_DIR}/${page}.html TYPE DOC)
  endforeach()
endif()

foreach(pair IN LISTS compressed)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${name}.gz
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/${source} ${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND outputs ${PROJECT_BINARY_DIR}/${name}.gz)
  if(name MATCHES "[.]1$")
    install(FILES ${PROJECT_BINARY_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/${name}.gz TYPE DOC)
  endif()
endforeach()
if(outputs)
  add_custom_target(documentation ALL DEPENDS ${outputs})
endif()

# Double-clicked in the unpacked folder, swug.exe finds the sample image in
# data\ and writes its payload into out\.
if(WIN32)
  install(FILES data/QUILMO_SW.bin DESTINATION data)
  install(DIRECTORY DESTINATION out)
endif()
