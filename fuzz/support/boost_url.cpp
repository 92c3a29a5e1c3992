// Boost.URL's implementation, compiled here so that its parsers are instrumented too.
#include <boost/url/src.hpp>
