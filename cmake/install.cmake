# Install layout and the Debian package.
#   cmake --install BUILD --prefix P    P/bin/{orvex-api,orvex-admin,orvex-probe}, P/share/orvex-api/{swagger-ui/,schema.sql,
#                                       openapi.json,prometheus/orvex-api.rules.yml,grafana/orvex-api.json},
#                                       P/share/doc/orvex-api/{config/*.yaml,orvex-api.service,...}
#   ORVEX_INSTALL_LAYOUT=deb            as the package lays it out (prefix /usr): prod.yaml in
#                                       /etc/orvex-api/config, the unit in /lib/systemd/system
# The binary finds the bundle from its own path (../share/orvex-api/swagger-ui), so a prefix
# can be moved whole.
include(GNUInstallDirs)

set(ORVEX_INSTALL_LAYOUT "default" CACHE STRING "default or deb")
set_property(CACHE ORVEX_INSTALL_LAYOUT PROPERTY STRINGS default deb)

set(_share ${CMAKE_INSTALL_DATADIR}/orvex-api)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/orvex-api)
set(_bundle ${CMAKE_SOURCE_DIR}/node_modules/swagger-ui-dist)

# What the page loads (docs.cpp serves its own index.html and initializer); no source maps.
install(FILES
    ${_bundle}/swagger-ui-bundle.js ${_bundle}/swagger-ui-standalone-preset.js
    ${_bundle}/swagger-ui.css ${_bundle}/index.css
    ${_bundle}/favicon-16x16.png ${_bundle}/favicon-32x32.png ${_bundle}/oauth2-redirect.html
  DESTINATION ${_share}/swagger-ui)
install(FILES db/schema.sql DESTINATION ${_share})
# The server serves its compiled-in copy as /swagger/doc.json; this one is for readers and tools,
# with the project's version, as the server gives it.
file(READ internal/handler/openapi.json _openapi)
string(REGEX REPLACE "\"version\": \"[^\"]*\"" "\"version\": \"${PROJECT_VERSION}\"" _openapi "${_openapi}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/openapi.json "${_openapi}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS internal/handler/openapi.json)
install(FILES ${CMAKE_BINARY_DIR}/packaging/openapi.json DESTINATION ${_share})
install(FILES README.md DESTINATION ${_doc})
# For the monitoring: alerting rules for Prometheus and a Grafana dashboard, over /metrics.
install(FILES packaging/prometheus/orvex-api.rules.yml DESTINATION ${_share}/prometheus)
install(FILES packaging/grafana/orvex-api.json DESTINATION ${_share}/grafana)

# Debian wants the manual page and the changelog compressed, without a time stamp in the header.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
function(orvex_gzip src out)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/${src} OUTPUT_FILE ${out} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
endfunction()
orvex_gzip(packaging/orvex-api.1 ${CMAKE_BINARY_DIR}/packaging/orvex-api.1.gz)
orvex_gzip(packaging/orvex-admin.1 ${CMAKE_BINARY_DIR}/packaging/orvex-admin.1.gz)
orvex_gzip(packaging/orvex-probe.1 ${CMAKE_BINARY_DIR}/packaging/orvex-probe.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/orvex-api.1.gz ${CMAKE_BINARY_DIR}/packaging/orvex-admin.1.gz
        ${CMAKE_BINARY_DIR}/packaging/orvex-probe.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(ORVEX_INSTALL_LAYOUT STREQUAL "deb")
  install(FILES config/prod.yaml DESTINATION /etc/orvex-api/config)
  install(FILES packaging/orvex-api.service DESTINATION /lib/systemd/system)
  install(FILES config/dev.yaml config/stage.yaml config/prod.yaml DESTINATION ${_doc}/examples/config)
  install(FILES packaging/debian/copyright DESTINATION ${_doc})
  orvex_gzip(packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz DESTINATION ${_doc})
  install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME orvex-api)
elseif(ORVEX_INSTALL_LAYOUT STREQUAL "default")
  install(FILES config/dev.yaml config/stage.yaml config/prod.yaml DESTINATION ${_doc}/config)
  install(FILES packaging/orvex-api.service DESTINATION ${_doc})
  install(FILES ${_bundle}/LICENSE ${_bundle}/NOTICE DESTINATION ${_doc}/swagger-ui-dist)
else()
  message(FATAL_ERROR "ORVEX_INSTALL_LAYOUT must be default or deb, not ${ORVEX_INSTALL_LAYOUT}")
endif()

# The package version comes from the newest entry of packaging/debian/changelog.
file(STRINGS packaging/debian/changelog _entry LIMIT_COUNT 1)
if(NOT _entry MATCHES "^orvex-api \\(([^)-]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/debian/changelog: no version in its first line")
endif()
set(CPACK_PACKAGE_NAME orvex-api)
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_CONTACT "orvex-api maintainers <maintainers@orvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/JSON server that keeps user accounts")
set(CPACK_PACKAGE_DESCRIPTION "orvex-api keeps user accounts in MariaDB/MySQL: registration and login
with bcrypt-hashed passwords and HS256 access tokens, one's own profile and
password, and an administrator who lists, deletes, enables and disables
users. Requests pass CORS, an access log and a per-client rate limiter kept
in Redis. The package holds the server, its documentation browser, the
database schema, a systemd unit (not enabled), the prod configuration and
orvex-admin, which makes and recovers the administrator locally.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (/etc, /lib) go under the staging directory, not onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Merged with what dpkg-shlibdeps computes from the binary: postinst needs adduser, "loc"
# zone names need the zone database.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, tzdata")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles;${CMAKE_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)

# The install layout against the test services, and the unit's static checks (exit 77: skipped).
add_test(NAME install_layout COMMAND ${CMAKE_SOURCE_DIR}/test/install/install_layout_test.sh
                                     ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
add_test(NAME systemd_unit_verify COMMAND ${CMAKE_SOURCE_DIR}/test/install/unit_verify_test.sh
                                          ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvex-api>)
# The README's first steps on an installed tree: orvex-admin bootstrap, then the administrator
# through the server.
add_test(NAME first_start COMMAND ${CMAKE_SOURCE_DIR}/test/install/first_start_test.sh ${CMAKE_BINARY_DIR}
                                  ${CMAKE_SOURCE_DIR})
set_tests_properties(install_layout systemd_unit_verify first_start PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
