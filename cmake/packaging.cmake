# Installation (`cmake --install`) and the Debian packages (`cpack -G DEB`, run by scripts/package).
#
# Two components, one package each: `orlo` (the program, its desktop entry, icons, AppStream
# metadata and manual page) and `relaysim` (orlo-relay-sim, the local relay for trying Orlo out).
# The version is the project's VERSION; the release date is today's, or that of SOURCE_DATE_EPOCH
# when it is set (scripts/package sets it to the time of the last commit).

include(GNUInstallDirs)

set(ORLO_APP_ID com.kestavine.tarnwick)
set(ORLO_HOMEPAGE_URL "https://kestavine.com/orlo" CACHE STRING "Home page named in the AppStream metadata and the package")
set(ORLO_SCREENSHOT_URL "${ORLO_HOMEPAGE_URL}/screenshot.png" CACHE STRING "Screenshot named in the AppStream metadata")
set(ORLO_PACKAGE_MAINTAINER "Orlo maintainers <maintainers@kestavine.com>" CACHE STRING
    "Maintainer field of the Debian packages (Name <address>)")

string(TIMESTAMP ORLO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP ORLO_RELEASE_STAMP "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(ORLO_PACKAGING_DIR ${PROJECT_BINARY_DIR}/packaging)
set(ORLO_DATA_DIR ${PROJECT_SOURCE_DIR}/tarnwick-gui/data)
set(ORLO_ICON_DIR ${PROJECT_SOURCE_DIR}/tarnwick-gui/icons)
find_program(GZIP_PROGRAM gzip REQUIRED)

# Everything the install rules take from the build tree, so that scripts/package can build just that.
add_custom_target(orlo_installables)

# `out`.gz from `out`, without a name or time stamp in the header (reproducible, as Debian wants).
function(orlo_gzip_file target file)
  add_custom_command(
    OUTPUT ${file}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${file}
    DEPENDS ${file}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file}.gz)
  add_dependencies(orlo_installables ${target})
endfunction()

# Debian's changelog (native package) and copyright, installed only into the packages.
function(orlo_debian_docs component package)
  set(ORLO_DEBIAN_PACKAGE ${package})
  configure_file(${ORLO_DATA_DIR}/changelog.in ${ORLO_PACKAGING_DIR}/${package}/changelog @ONLY)
  orlo_gzip_file(orlo_${component}_changelog ${ORLO_PACKAGING_DIR}/${package}/changelog)
  install(FILES ${ORLO_PACKAGING_DIR}/${package}/changelog.gz ${ORLO_DATA_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

if(TARGET orlo)
  install(TARGETS orlo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT orlo)
  add_dependencies(orlo_installables orlo)
  install(FILES ${ORLO_DATA_DIR}/${ORLO_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT orlo)
  foreach(size 32 128 256)
    install(FILES ${ORLO_ICON_DIR}/${size}x${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${ORLO_APP_ID}.png COMPONENT orlo)
  endforeach()
  install(FILES ${ORLO_ICON_DIR}/scalable.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${ORLO_APP_ID}.svg COMPONENT orlo)

  configure_file(${ORLO_DATA_DIR}/${ORLO_APP_ID}.metainfo.xml.in
                 ${ORLO_PACKAGING_DIR}/${ORLO_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${ORLO_PACKAGING_DIR}/${ORLO_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT orlo)

  configure_file(${PROJECT_SOURCE_DIR}/docs/orlo.1.in ${ORLO_PACKAGING_DIR}/orlo.1 @ONLY)
  orlo_gzip_file(orlo_man_page ${ORLO_PACKAGING_DIR}/orlo.1)
  install(FILES ${ORLO_PACKAGING_DIR}/orlo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT orlo)

  orlo_debian_docs(orlo orlo)
endif()

if(TARGET orlo-relay-sim)
  install(TARGETS orlo-relay-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relaysim)
  add_dependencies(orlo_installables orlo-relay-sim)

  # Its options change with the simulator, so its page is made from its --help.
  find_program(HELP2MAN_PROGRAM help2man)
  if(HELP2MAN_PROGRAM)
    set(relay_man ${ORLO_PACKAGING_DIR}/orlo-relay-sim.1)
    add_custom_command(
      OUTPUT ${relay_man}
      COMMAND ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr --section=1
              --version-string=${PROJECT_VERSION}
              "--name=local market-data relay serving a synthetic market"
              --include=${PROJECT_SOURCE_DIR}/docs/orlo-relay-sim.h2m
              --output=${relay_man} $<TARGET_FILE:orlo-relay-sim>
      DEPENDS orlo-relay-sim ${PROJECT_SOURCE_DIR}/docs/orlo-relay-sim.h2m
      VERBATIM)
    orlo_gzip_file(orlo_relay_sim_man_page ${relay_man})
    install(FILES ${relay_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT relaysim)
  else()
    message(STATUS "help2man not found: orlo-relay-sim is installed without its manual page")
  endif()

  orlo_debian_docs(relaysim orlo-relay-sim)
endif()

# ---- Debian packages ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Orlo developers")
set(CPACK_PACKAGE_CONTACT ${ORLO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(TARGET orlo)
  list(APPEND CPACK_COMPONENTS_ALL orlo)
endif()
if(TARGET orlo-relay-sim)
  list(APPEND CPACK_COMPONENTS_ALL relaysim)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORLO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORLO_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_ORLO_PACKAGE_NAME orlo)
set(CPACK_DEBIAN_ORLO_PACKAGE_SECTION x11)
# The page draws a few symbols as text (the settings gear, the key field's eye): DejaVu holds the
# gear and the page's other signs, Symbola the eye. dpkg-shlibdeps adds the libraries to these.
set(CPACK_DEBIAN_ORLO_PACKAGE_DEPENDS "fonts-dejavu-core, fonts-symbola")
# TLS to the relay is checked against the system trust roots. The key is kept by any Secret Service
# of the desktop; without one Orlo still runs.
set(CPACK_DEBIAN_ORLO_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_ORLO_PACKAGE_SUGGESTS "gnome-keyring, libsecret-tools, orlo-relay-sim")
set(CPACK_COMPONENT_ORLO_DESCRIPTION
    "live Level II market depth viewer for one stock symbol
Orlo shows the live order book of one stock symbol in a small desktop window:
a ladder of bids and asks broken down by exchange or market maker, top of book
and spread, a Time and Sales tape, order-flow statistics (book pressure,
order-book imbalance, best-bid ticks, volume and VWAP), the limit up / limit
down price band and the company's name, industry and category.
.
Market data comes from a market-data relay over WebSocket or QUIC, or from a
TWS or IB Gateway through an authenticated QUIC tunnel. The API key is kept in
the desktop secret store.")

set(CPACK_DEBIAN_RELAYSIM_PACKAGE_NAME orlo-relay-sim)
set(CPACK_DEBIAN_RELAYSIM_PACKAGE_SECTION misc)
# Its QUIC certificate is made with the openssl tool (the libraries come from dpkg-shlibdeps).
set(CPACK_DEBIAN_RELAYSIM_PACKAGE_DEPENDS "openssl")
set(CPACK_COMPONENT_RELAYSIM_DESCRIPTION
    "local market-data relay serving a synthetic market for Orlo
orlo-relay-sim serves a realistic synthetic market for any stock symbol on the
loopback interface, over WebSocket and QUIC, in the protocol of the relay that
Orlo reads. It is meant for trying Orlo out, for demonstrations and for tests;
it creates its own TLS certificate for QUIC and prints where it is.")

include(CPack)
