// The project's value-or-message result. Operations that users see fail with a human-readable message
// (it is shown to the page unchanged), so the error side is a string wrapped in util::Error rather than
// an error_code. Header-only; safe to use from any thread.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace util {

struct Error {
    std::string message;
};

template<class T = void>
using Result = boost::system::result<T, Error>;

inline Error error(std::string message) { return Error { std::move(message) }; }

// What Result::value() throws when it holds an Error; found by argument-dependent lookup.
class ResultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&)
{
    throw ResultError(e.message);
}

}
