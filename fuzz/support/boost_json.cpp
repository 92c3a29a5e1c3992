// Boost.JSON's implementation, compiled here so that its parser is instrumented too.
#include <boost/json/src.hpp>
