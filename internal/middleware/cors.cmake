add_library(orvex_mw_cors ${CMAKE_CURRENT_LIST_DIR}/cors.cpp)
target_link_libraries(orvex_mw_cors PUBLIC orvex_web orvex_config orvex_errors PRIVATE PkgConfig::RE2)
target_link_libraries(orvex_middleware INTERFACE orvex_mw_cors)
orvex_test(cors_test ${CMAKE_CURRENT_LIST_DIR}/cors_test.cpp LIBS orvex_mw_cors orvex_web_testing orvex_config)
