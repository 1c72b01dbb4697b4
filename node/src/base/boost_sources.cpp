// Asio's and Beast's non-template functions, compiled once for the whole
// program. The build defines BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION for every unit, so the others only declare
// them.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
