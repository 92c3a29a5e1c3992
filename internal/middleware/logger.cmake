add_library(orvex_mw_logger ${CMAKE_CURRENT_LIST_DIR}/logger.cpp)
target_link_libraries(orvex_mw_logger PUBLIC orvex_web orvex_applog PRIVATE orvex_timefmt orvex_json fmt::fmt)
target_link_libraries(orvex_middleware INTERFACE orvex_mw_logger)
orvex_test(logger_test ${CMAKE_CURRENT_LIST_DIR}/logger_test.cpp LIBS orvex_mw_logger orvex_web_testing orvex_timefmt Boost::json)
