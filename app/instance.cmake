# The one-instance lock and channel and the command line: no GTK in them, so they are
# built (and tested) also where the window is not, as in the sanitizer build.
if(NOT PROJECT_VERSION)
  set(qy_version 0.1.0)
else()
  set(qy_version ${PROJECT_VERSION})
endif()
add_library(qy_instance STATIC
  ${CMAKE_SOURCE_DIR}/app/instance.cpp
  ${CMAKE_SOURCE_DIR}/app/cli_args.cpp
  ${CMAKE_SOURCE_DIR}/app/cli.cpp)
target_link_libraries(qy_instance PUBLIC qy_storage nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(qy_instance PRIVATE QY_VERSION="${qy_version}")
