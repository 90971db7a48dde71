# The lab's web view and HTTP API (--http), a library of its own. Built when
# cpp-httplib is installed (scripts/deps installs it); without it the lab is
# built without --http. tcp9001 never links it.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(CPP_HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
find_package(Threads)
find_package(nlohmann_json 3 QUIET)

if(CPP_HTTPLIB_FOUND AND nlohmann_json_FOUND AND TARGET tcp9001_decode)
  set(LAB_PAGE_FILES
    ${CMAKE_CURRENT_LIST_DIR}/page/index.html
    ${CMAKE_CURRENT_LIST_DIR}/page/lab.css
    ${CMAKE_CURRENT_LIST_DIR}/page/lab.js)
  string(REPLACE ";" "|" lab_page_arg "${LAB_PAGE_FILES}")
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/lab_http_page.cpp
    COMMAND ${CMAKE_COMMAND} -DFILES=${lab_page_arg}
            -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/lab_http_page.cpp
            -P ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
    DEPENDS ${LAB_PAGE_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_page.cmake
    COMMENT "Embedding the lab's page"
    VERBATIM)
  add_library(lab_http STATIC
    ${CMAKE_CURRENT_LIST_DIR}/lab_http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_differences.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_events.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_health.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_json.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_loop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_routes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_sources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lab_http_scenario.cpp
    ${CMAKE_CURRENT_BINARY_DIR}/lab_http_page.cpp)
  target_include_directories(lab_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(lab_http PUBLIC lab_core
                        PRIVATE tcp9001_decode PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json
                                Threads::Threads)
  # Users of the library know --http is there.
  target_compile_definitions(lab_http INTERFACE TCP9001_LAB_HTTP)
  target_link_libraries(tcp9001-lab PRIVATE lab_http)
  # A hall's HTTP side (tcp9001-lab --controllers N --http).
  target_sources(lab_hall PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hall_http.cpp)
  target_link_libraries(lab_hall PRIVATE lab_http tcp9001_decode PkgConfig::CPP_HTTPLIB
                        nlohmann_json::nlohmann_json)
  target_compile_definitions(lab_hall PRIVATE TCP9001_LAB_HTTP)
else()
  message(STATUS "cpp-httplib not found: tcp9001-lab is built without --http")
endif()
