add_library(orvex_handler_router ${CMAKE_CURRENT_LIST_DIR}/router.cpp)
target_link_libraries(orvex_handler_router
  PUBLIC orvex_web orvex_config
  PRIVATE orvex_middleware orvex_handler_user orvex_handler_docs orvex_repository orvex_service orvex_database
          orvex_json)
target_link_libraries(orvex_handler INTERFACE orvex_handler_router)
orvex_test(handler_router_test ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  LIBS orvex_handler_router orvex_web_testing orvex_config)
