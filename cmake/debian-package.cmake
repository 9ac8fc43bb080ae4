# `cpack -G DEB` in a build folder: four Debian packages, one per install component.
#   libbrenvik0     the shared library (library)
#   libbrenvik-dev  headers, the static C++ interface, the CMake package, pkg-config (development)
#   brenvik-tools   brenvik-sim and brenvik-send (tools)
#   brenvik-relay   the relay with its systemd unit, user and /etc/brenvik/relay.toml (relay)
# Their files go under /usr; configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's multiarch
# library folder (otherwise they land in /usr/lib, which the loader searches as well).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_VENDOR Brenvik)
# Each package's Description comes whole from its component (summary line first); an empty
# summary keeps CPack from putting the project's in front of every one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "Brenvik maintainers <maintainers@brenvik.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library development tools relay)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Library dependencies from dpkg-shlibdeps; the packages' own from the components'.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libbrenvik${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "CMPP 2.0 short-message client library
Brenvik holds a CMPP 2.0 link to an operator's short-message gateway (ISMG):
login, link tests, reconnection, a bounded submit window with retries, and
the gateway's messages and status reports handed on by callback or queue.")
# A shlibs file, so that packages built against the library depend on this version or later
# (only libbrenvik0 has a shared library to list).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libbrenvik-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS library)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "CMPP 2.0 short-message client library (development files)
The C header brenvik.h, the C++ interface (a static library), the CMake
package (find_package(Brenvik)) and the pkg-config files brenvik and
brenvik_cxx.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME brenvik-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "CMPP gateway simulator and sending tool
brenvik-sim, a CMPP 2.0 and 3.0 gateway for developing and testing
applications, and brenvik-send, which sends texts through any gateway.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME brenvik-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
# adduser: the postinst makes the service's system user.
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "short-message sending service over CMPP
brenvik-relay takes messages over HTTP, keeps them in a durable queue
(SQLite, or Redis for several instances) and sends them over CMPP links,
matching status reports to their messages. Runs as a systemd service with
its own user; configured in /etc/brenvik/relay.toml.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/relay/package/conffiles ${PROJECT_SOURCE_DIR}/relay/package/postinst
  ${PROJECT_SOURCE_DIR}/relay/package/prerm ${PROJECT_SOURCE_DIR}/relay/package/postrm)

include(CPack)
