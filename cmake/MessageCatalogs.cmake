# quillmere_message_catalogs(DOMAIN <domain> PO_DIR <folder> SOURCE_ROOT <folder> SOURCES <file>...)
#
# The gettext catalogs of one text domain:
# - the target <domain>-pot extracts the keys of the localizedString() calls in
#   SOURCES (paths relative to SOURCE_ROOT) with xgettext into the message
#   catalog template <PO_DIR>/<domain>.pot;
# - each language listed in <PO_DIR>/LINGUAS (blank-separated, # comments)
#   has its <PO_DIR>/<language>.po compiled with msgfmt and installed as
#   <locale folder>/<language>/LC_MESSAGES/<domain>.mo, the locale folder
#   being CMAKE_INSTALL_FULL_LOCALEDIR.
function(quillmere_message_catalogs)
  cmake_parse_arguments(C "" "DOMAIN;PO_DIR;SOURCE_ROOT" "SOURCES" ${ARGN})

  find_program(QUILLMERE_XGETTEXT xgettext)
  if(QUILLMERE_XGETTEXT)
    add_custom_target(${C_DOMAIN}-pot
      COMMAND ${QUILLMERE_XGETTEXT} --language=C++ --from-code=UTF-8 --keyword --keyword=localizedString:1
              --add-comments=TRANSLATORS: --package-name=${PROJECT_NAME} --package-version=${PROJECT_VERSION}
              --sort-by-file --output=${C_PO_DIR}/${C_DOMAIN}.pot ${C_SOURCES}
      WORKING_DIRECTORY ${C_SOURCE_ROOT}
      COMMENT "Extracting the texts of ${C_DOMAIN} into ${C_PO_DIR}/${C_DOMAIN}.pot"
      VERBATIM)
  endif()

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${C_PO_DIR}/LINGUAS)
  file(STRINGS ${C_PO_DIR}/LINGUAS lines REGEX "^[^#]")
  set(languages "")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[^ \t]+" words "${line}")
    list(APPEND languages ${words})
  endforeach()
  if(NOT languages)
    return()
  endif()

  find_program(QUILLMERE_MSGFMT msgfmt REQUIRED)
  set(catalogs "")
  foreach(language IN LISTS languages)
    set(catalog ${CMAKE_CURRENT_BINARY_DIR}/${language}/LC_MESSAGES/${C_DOMAIN}.mo)
    add_custom_command(OUTPUT ${catalog}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${language}/LC_MESSAGES
      COMMAND ${QUILLMERE_MSGFMT} --check-format --check-domain --output-file=${catalog} ${C_PO_DIR}/${language}.po
      DEPENDS ${C_PO_DIR}/${language}.po
      VERBATIM)
    install(FILES ${catalog} DESTINATION ${CMAKE_INSTALL_FULL_LOCALEDIR}/${language}/LC_MESSAGES)
    list(APPEND catalogs ${catalog})
  endforeach()
  add_custom_target(${C_DOMAIN}-catalogs ALL DEPENDS ${catalogs})
endfunction()
