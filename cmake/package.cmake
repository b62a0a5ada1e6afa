# The Debian package of the service: `make deb` (cpack -G DEB in the build
# folder) makes scopegate_<version>_amd64.deb holding
#   /usr/bin/scopegate, its man page and bash and zsh completions (install_docs.cmake),
#   /usr/lib/systemd/system/scopegate.service (deploy/scopegate.service; left disabled),
#   /etc/default/scopegate, the unit's options (a conffile),
#   /usr/share/scopegate/: the Grafana dashboard and the alerting rules,
#   /usr/share/doc/scopegate/: copyright and changelog,
# with its dependencies computed from the binary by dpkg-shlibdeps and the
# maintainer scripts of deploy/debian/ (a system user "scopegate" is created).
#
# Included by the top-level CMakeLists.txt after every other install rule.

set(SCOPEGATE_PACKAGE_MAINTAINER "Scopegate maintainers <maintainers@scopegate.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(SCOPEGATE_DEPLOY_DIR ${CMAKE_SOURCE_DIR}/deploy)
set(SCOPEGATE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${SCOPEGATE_PACKAGE_DIR})

install(FILES ${SCOPEGATE_DEPLOY_DIR}/scopegate.service
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
# The unit reads this path whatever the prefix.
install(FILES ${SCOPEGATE_DEPLOY_DIR}/scopegate.default DESTINATION /etc/default RENAME scopegate)
install(FILES ${SCOPEGATE_DEPLOY_DIR}/grafana-dashboard.json
              ${SCOPEGATE_DEPLOY_DIR}/scopegate-rules.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/scopegate)

# The changelog Debian wants beside the copyright, compressed as it wants it.
string(TIMESTAMP SCOPEGATE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${SCOPEGATE_DEPLOY_DIR}/debian/changelog.in ${SCOPEGATE_PACKAGE_DIR}/changelog
               @ONLY)
add_custom_command(OUTPUT ${SCOPEGATE_PACKAGE_DIR}/changelog.gz
                   COMMAND gzip -9nkf ${SCOPEGATE_PACKAGE_DIR}/changelog
                   DEPENDS ${SCOPEGATE_PACKAGE_DIR}/changelog
                   COMMENT "Compressing the package's changelog")
add_custom_target(scopegate_changelog ALL DEPENDS ${SCOPEGATE_PACKAGE_DIR}/changelog.gz)
install(FILES ${SCOPEGATE_DEPLOY_DIR}/debian/copyright ${SCOPEGATE_PACKAGE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/scopegate)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME scopegate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT ${SCOPEGATE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SCOPEGATE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the maintainer scripts call, beside the libraries dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-project access to Prometheus queries")
# Debian's description: the summary, then this text.
set(CPACK_PACKAGE_DESCRIPTION
    "Scopegate stands in front of a Prometheus server and lets the users of many
projects query it, each confined to what its project may see: it authenticates
the caller (a Keystone token, or a short token with a session cookie) and adds
the project's label matcher to every series selector of the query it forwards.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${SCOPEGATE_DEPLOY_DIR}/debian/postinst ${SCOPEGATE_DEPLOY_DIR}/debian/prerm
    ${SCOPEGATE_DEPLOY_DIR}/debian/postrm ${SCOPEGATE_DEPLOY_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
