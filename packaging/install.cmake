# What `cmake --install` puts beside the programs and libraries (each of
# those is installed where it is built: qel_install_program and
# qel_install_library), and the Debian package CPack makes of it all
# (`cpack -G DEB` in the build folder).
#
# Installed tree, relative to the prefix (Debian's habit: daemons in sbin,
# private libraries and data in folders of the package's own):
#   sbin/                        ferrind holmd corbeld
#   bin/                         tessick holm_client qel_send qel_monitor qel_events corbeld_ctl
#   <libdir>/qel/                libqel_client.so libqel_corba.so libqel_util.so
#   share/qel/python/qel/        the qel Python packages the daemons import
#   share/idl/qel/               the CORBA interfaces, for clients written elsewhere
#   share/doc/qel/               README.md, copyright, changelog.Debian.gz
#   share/doc/qel/docs/          the program pages the README links to
#   share/doc/qel/examples/      example configuration files
#   share/doc/qel/examples/systemd/   example units of the three daemons

set(QEL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The Python packages, without caches a run from the checkout left behind.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qel
        DESTINATION ${QEL_INSTALL_PYTHONDIR}
        FILES_MATCHING PATTERN "*.py"
        PATTERN "__pycache__" EXCLUDE)

# The interfaces: a client on any ORB (another language too) compiles them
# with its own IDL compiler to call DataStore, Corbeld or a monitor target.
file(GLOB qel_client_idl ${PROJECT_SOURCE_DIR}/src/lib/qel_client/idl/*.idl)
install(FILES ${qel_client_idl} ${PROJECT_SOURCE_DIR}/src/lib/qel_corba/idl/QelMonitor.idl
        DESTINATION ${QEL_INSTALL_IDLDIR})

# The README and the program pages keep their places relative to each
# other, so the README's links (docs/ferrind.md, ...) work where installed.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB qel_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${qel_doc_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

install(FILES ${PROJECT_SOURCE_DIR}/src/bin/ferrind/config/ferrind.conf
              ${PROJECT_SOURCE_DIR}/src/bin/ferrind/config/ferrind-multicast.conf
              ${PROJECT_SOURCE_DIR}/src/bin/holmd/examples/holmd.conf.py
              ${PROJECT_SOURCE_DIR}/src/bin/corbeld/corbeld.conf
        DESTINATION ${QEL_INSTALL_EXAMPLESDIR})

# The Debian package installs under /usr; the example units name the programs
# there and the configuration files in /etc/qel (an operator copies the
# examples there). For another prefix, edit their ExecStart lines.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(QEL_UNIT_SBINDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR})
set(QEL_UNIT_DOCDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR})
set(QEL_UNIT_EXAMPLESDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${QEL_INSTALL_EXAMPLESDIR})
set(QEL_UNIT_CONFDIR /etc/qel)
set(qel_units)
set(qel_unit_names)
foreach(daemon ferrind holmd corbeld)
  configure_file(${QEL_PACKAGING_DIR}/systemd/${daemon}.service.in
                 ${PROJECT_BINARY_DIR}/packaging/systemd/${daemon}.service @ONLY)
  list(APPEND qel_units ${PROJECT_BINARY_DIR}/packaging/systemd/${daemon}.service)
  list(APPEND qel_unit_names ${daemon}.service)
endforeach()
install(FILES ${qel_units} DESTINATION ${QEL_INSTALL_EXAMPLESDIR}/systemd)

# The Debian package (its maintainer and version: cmake/qel.cmake).
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "qel")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QEL_PACKAGE_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "data receiver, data store and video spool daemons, and an image tool")
set(CPACK_PACKAGE_DESCRIPTION
    "ferrind receives messages cut into UDP datagrams and runs their Python\n\
commands, holmd keeps a key/value data store served over CORBA, corbeld\n\
spools media files to a playback device, tessick processes TIFF images.\n\
Example configurations and systemd units are in /usr/share/doc/qel/examples;\n\
the package enables and starts none of its daemons.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Stripped, as Debian ships programs.
set(CPACK_STRIP_FILES ON)
# The shared libraries' packages come from dpkg-shlibdeps (with their
# versions). The naming and event services the daemons talk to may run on
# another machine: recommended, not required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGING_INSTALL_PREFIX}/${QEL_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "omniorb-nameserver, omnievents")

# The package's copyright statement and Debian changelog, in its doc folder.
set(QEL_PACKAGE_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/packaging/doc)
configure_file(${QEL_PACKAGING_DIR}/debian/changelog.in
               ${QEL_PACKAGE_DOC_BUILD_DIR}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9 -n -f ${QEL_PACKAGE_DOC_BUILD_DIR}/changelog.Debian
                RESULT_VARIABLE qel_gzip_result)
if(NOT qel_gzip_result EQUAL 0)
  message(FATAL_ERROR "can't compress ${QEL_PACKAGE_DOC_BUILD_DIR}/changelog.Debian")
endif()
install(FILES ${QEL_PACKAGING_DIR}/debian/copyright
              ${QEL_PACKAGE_DOC_BUILD_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Maintainer scripts: they stop the daemons' units before removal and
# restart them after an upgrade. Private libraries need no ldconfig: these
# replace the scripts CPack would make to run it.
set(QEL_PACKAGE_PYTHONDIR ${CPACK_PACKAGING_INSTALL_PREFIX}/${QEL_INSTALL_PYTHONDIR})
list(JOIN qel_unit_names " " QEL_PACKAGE_UNITS)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
foreach(script prerm postinst postrm)
  configure_file(${QEL_PACKAGING_DIR}/debian/${script}.in
                 ${PROJECT_BINARY_DIR}/packaging/debian/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
