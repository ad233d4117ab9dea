# The desktop shell (GTK 3 + WebKitGTK 4.1): static library orlo_shell, with the page files and the
# window icon compiled in as a compressed GResource, and the developer executable orlo-shell-demo.
pkg_check_modules(ORLO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 gio-2.0 libcanberra)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(ORLO_GRESOURCE_XML ${CMAKE_CURRENT_SOURCE_DIR}/data/orlo.gresource.xml)
set(ORLO_GRESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/orlo_resources.c)
set(ORLO_GRESOURCE_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/web/index.html
  ${CMAKE_CURRENT_SOURCE_DIR}/web/main.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/format.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/ladder.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/depth-ladder.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/price-ladder-model.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/price-ladder-canvas.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/price-ladder.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/tape.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/time-sales.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/protocols.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/alerts.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/styles.css
  ${CMAKE_CURRENT_SOURCE_DIR}/web/views.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/heatmap.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/views-ui.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/replay.js
  ${CMAKE_CURRENT_SOURCE_DIR}/web/toolbar.js
  ${CMAKE_CURRENT_SOURCE_DIR}/icons/128x128.png)

# Registered explicitly by the shell (--manual-register): a constructor in a static library would be
# dropped by the linker when nothing else references its object file.
add_custom_command(
  OUTPUT ${ORLO_GRESOURCE_C}
  COMMAND ${GLIB_COMPILE_RESOURCES}
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/web
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/icons
          --generate-source --manual-register --c-name=orlo_resources
          --target=${ORLO_GRESOURCE_C}
          ${ORLO_GRESOURCE_XML}
  DEPENDS ${ORLO_GRESOURCE_XML} ${ORLO_GRESOURCE_FILES}
  COMMENT "Compiling the page resources"
  VERBATIM)

file(GLOB ORLO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/*.cpp)
list(FILTER ORLO_SHELL_SOURCES EXCLUDE REGEX "/demo_main\\.cpp$")

add_library(orlo_shell STATIC ${ORLO_SHELL_SOURCES} ${ORLO_GRESOURCE_C})
target_include_directories(orlo_shell PUBLIC src)
target_link_libraries(orlo_shell PUBLIC tarnwick PkgConfig::ORLO_GTK PRIVATE orlo_warnings)
# The generated resource source is not ours; keep our warning flags off it.
set_source_files_properties(${ORLO_GRESOURCE_C} PROPERTIES COMPILE_OPTIONS "-Wno-error;-w")

add_executable(orlo-shell-demo ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/demo_main.cpp)
# The backend only for its command table: the demo offers the program's command names.
target_link_libraries(orlo-shell-demo PRIVATE orlo_shell tarnwick_gui_backend orlo_warnings)

# The program: the backend, the shell and the entry.
add_executable(orlo ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/app/run.cpp)
target_link_libraries(orlo PRIVATE tarnwick_gui_backend orlo_shell orlo_warnings)
# Installed with its desktop entry, icons and manual page by cmake/packaging.cmake.
