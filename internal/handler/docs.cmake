pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)

# The API document is a checked-in file, compiled into the binary.
set(ORVEX_OPENAPI_DOCUMENT ${CMAKE_CURRENT_LIST_DIR}/openapi.json)
set(_openapi_cpp ${CMAKE_CURRENT_BINARY_DIR}/openapi_document.cpp)
add_custom_command(OUTPUT ${_openapi_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN=${ORVEX_OPENAPI_DOCUMENT} -DOUT=${_openapi_cpp} -DNAME=kOpenAPIDocument
          -DNAMESPACE=orvex::handler -P ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  DEPENDS ${ORVEX_OPENAPI_DOCUMENT} ${CMAKE_SOURCE_DIR}/cmake/embed_file.cmake
  COMMENT "Embedding the API document"
  VERBATIM)

add_library(orvex_handler_docs ${CMAKE_CURRENT_LIST_DIR}/docs.cpp ${CMAKE_CURRENT_LIST_DIR}/pprof.cpp ${_openapi_cpp})
target_compile_definitions(orvex_handler_docs PRIVATE ORVEX_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
target_link_libraries(orvex_handler_docs PUBLIC orvex_web PRIVATE fmt::fmt PkgConfig::PROFILER ${CMAKE_DL_LIBS})
target_link_libraries(orvex_handler INTERFACE orvex_handler_docs)
orvex_test(docs_test ${CMAKE_CURRENT_LIST_DIR}/docs_test.cpp LIBS orvex_handler_docs orvex_web_testing Boost::json)
target_compile_definitions(docs_test PRIVATE ORVEX_OPENAPI_FILE="${ORVEX_OPENAPI_DOCUMENT}")
orvex_test(pprof_test ${CMAKE_CURRENT_LIST_DIR}/pprof_test.cpp LIBS orvex_handler_docs orvex_web_testing)
orvex_test(docs_browser_test ${CMAKE_CURRENT_LIST_DIR}/docs_browser_test.cpp LIBS orvex_handler_docs orvex_web)
target_compile_definitions(docs_browser_test PRIVATE ORVEX_SCREENSHOT="${CMAKE_BINARY_DIR}/swagger-ui.png")
# Every route of the router, in each mode, against the document's operations.
orvex_test(docs_routes_test ${CMAKE_CURRENT_LIST_DIR}/docs_routes_test.cpp
  LIBS orvex_handler_docs orvex_handler_router Boost::json)
# The start-up warning when the browser's bundle is missing, seen on the real binary.
orvex_test(docs_startup_test ${CMAKE_CURRENT_LIST_DIR}/docs_startup_test.cpp LIBS orvex_e2e)
add_dependencies(docs_startup_test orvex-api)

# The document against the OpenAPI 3.0 schema, and the end-to-end suites' answers against the
# document. Both need node and the npm dev dependencies (npm ci).
find_program(ORVEX_NODE node)
if(ORVEX_NODE)
  add_test(NAME openapi_document_valid
    COMMAND ${ORVEX_NODE} ${CMAKE_SOURCE_DIR}/test/contract/validate_document.mjs ${ORVEX_OPENAPI_DOCUMENT}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(openapi_document_valid PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 60)
  # Runs the end-to-end binaries once more with their answers recorded. Alone: the suites use
  # fixed Redis databases that a second copy running at the same time would disturb.
  add_test(NAME openapi_contract
    COMMAND ${ORVEX_NODE} ${CMAKE_SOURCE_DIR}/test/contract/check_answers.mjs ${ORVEX_OPENAPI_DOCUMENT}
            ${CMAKE_BINARY_DIR}/contract $<TARGET_FILE:e2e_api_test> $<TARGET_FILE:e2e_front_test>
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(openapi_contract PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE)
endif()
