# cmake --install: the program, its man page and the README; cpack in a
# build folder: a .deb on Debian (to Debian's rules, so that lintian passes
# it), a .zip for the Windows build.
include(GNUInstallDirs)
if(WIN32)
  install(TARGETS qxm RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  include(CPack)
  return()
endif()

# The changelog names the version that the package is built as.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^qxm \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_top}")
endif()

# Debian wants the man page and the changelog compressed at the highest
# level, without a time stamp (gzip -9n).
set(packaging_gz)
foreach(pair "doc/qxm.1=qxm.1.gz" "packaging/changelog=changelog.gz")
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${to}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/${from} ${CMAKE_BINARY_DIR}/${to}
    DEPENDS ${CMAKE_SOURCE_DIR}/${from} VERBATIM)
  list(APPEND packaging_gz ${CMAKE_BINARY_DIR}/${to})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${packaging_gz})

# The program installed is the protected service's (build/packaged/qxm: its
# folder and settings file built in), whoever builds the package; postinst
# makes the account, the folder and the set-user-ID mode.
install(TARGETS qxm_packaged RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/qxm.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The service's settings where Debian keeps them, a conffile (postinst gives
# it to the service account, which alone reads it); an example of them and
# empty data files to start a folder of another deployment from.
get_filename_component(packaging_settings_dir ${QXM_PACKAGE_SETTINGS} DIRECTORY)
install(FILES packaging/qxm.conf DESTINATION ${packaging_settings_dir})  # no secret in it yet
file(WRITE ${CMAKE_BINARY_DIR}/conffiles "${QXM_PACKAGE_SETTINGS}\n")
foreach(empty class.txt user.txt choise.txt)
  file(WRITE ${CMAKE_BINARY_DIR}/examples/${empty} "")
  install(FILES ${CMAKE_BINARY_DIR}/examples/${empty} DESTINATION ${CMAKE_INSTALL_DATADIR}/qxm)
endforeach()
install(FILES packaging/qxm.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/qxm)
# Examples for a server that students reach from anywhere: sshd's snippet
# for the shared account, the web terminal's service, its npm tree (npm ci),
# nginx's site and the page's script that it serves.
install(FILES packaging/examples/sshd-qxm.conf packaging/examples/qxm-web.service packaging/examples/package.json
  packaging/examples/package-lock.json packaging/examples/nginx-qxm.conf packaging/examples/qxm-web.js
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxm)
set(CPACK_PACKAGE_CONTACT "Seed 5a6f089a maintainers <maintainers@users.noreply.c-seed-5a6f089a.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The PostgreSQL backend loads libpq when qxm.conf names a database.
if(QXM_POSTGRES)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libpq5)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The program ships stripped; its debug symbols are not shipped.
set(CPACK_STRIP_FILES ON)
# Maintainer scripts are the files of those names in packaging/, put into
# the package as they are (POSIX sh with set -e, as Debian asks); control
# files get the modes Debian asks for. A script that calls adduser makes the
# package depend on it (the libraries' dependencies are added by shlibdeps).
set(packaging_depends)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/conffiles)
foreach(script preinst postinst prerm postrm)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${script})
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/${script})
    file(READ ${CMAKE_CURRENT_LIST_DIR}/${script} body)
    if(body MATCHES "adduser" AND NOT "adduser" IN_LIST packaging_depends)
      list(APPEND packaging_depends adduser)
    endif()
  endif()
endforeach()
# --export loads libxlsxwriter, which shlibdeps cannot see: its soname
# libxlsxwriter.so.N is Debian's package libxlsxwriterN.
if(QXM_XLSXWRITER_SONAME MATCHES "^libxlsxwriter\\.so\\.([0-9]+)$")
  list(APPEND packaging_depends libxlsxwriter${CMAKE_MATCH_1})
endif()
# --import-courses loads minizip and expat the same way (libminizip.so.1 is
# libminizip1, libexpat.so.1 libexpat1).
foreach(soname ${QXM_MINIZIP_SONAME} ${QXM_EXPAT_SONAME})
  if(soname MATCHES "^lib([a-z]+)\\.so\\.([0-9]+)$")
    list(APPEND packaging_depends lib${CMAKE_MATCH_1}${CMAKE_MATCH_2})
  endif()
endforeach()
list(JOIN packaging_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "course selection system for schools, on the terminal")
# The summary above is the first line of the description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A keyboard-driven console program with which a school's students register,
sign in and choose their courses, and an administrator keeps the course
catalogue. Its screens are in Chinese; it runs on UTF-8 and GBK terminals.
.
Many sessions share one folder of plain GBK text files at once (an SSH server
on selection day, lab PCs on a share), kept safe by record locks. For the
administrator, qxm --check reports every fault of the data files with its
line, and qxm --export writes the class lists as CSV and as a workbook.
Larger schools keep the records in a PostgreSQL database instead, shared by
several servers; qxm --import and --dump move them between files and database.")
include(CPack)
