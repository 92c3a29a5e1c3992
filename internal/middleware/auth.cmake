add_library(orvex_mw_auth ${CMAKE_CURRENT_LIST_DIR}/auth.cpp)
target_link_libraries(orvex_mw_auth PUBLIC orvex_web orvex_errors orvex_auth PRIVATE orvex_json)
target_link_libraries(orvex_middleware INTERFACE orvex_mw_auth)
orvex_test(auth_middleware_test ${CMAKE_CURRENT_LIST_DIR}/auth_test.cpp
  LIBS orvex_mw_auth orvex_auth orvex_web_testing orvex_config orvex_crypto)
