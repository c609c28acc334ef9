// Boost.JSON's own sources, compiled here with the fuzzing instrumentation.
#include <boost/json/src.hpp>
