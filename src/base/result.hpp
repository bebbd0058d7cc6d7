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

// What Result::value() throws when it holds an Error; found by argument-dependent lookup. It keeps
// where value() was called, which the panic log records.
class ResultError : public std::runtime_error {
public:
    explicit ResultError(std::string const& message, boost::source_location where = {})
        : std::runtime_error(message)
        , m_where(where)
    {
    }
    boost::source_location const& where() const { return m_where; }

private:
    boost::source_location m_where;
};

[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const& where)
{
    throw ResultError(e.message, where);
}

}
