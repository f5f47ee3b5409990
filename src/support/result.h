#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Prints which invariant broke and stops. A no-return call inside the expression, so that `VERIFY(false)` after an
// exhaustive switch ends the function in every build, sanitized and unoptimised ones included.
[[noreturn]] [[gnu::cold]] inline void verify_failed(char const* condition, char const* file, int line)
{
    std::fprintf(stderr, "VERIFY(%s) failed at %s:%d\n", condition, file, line);
    std::abort();
}

// A broken invariant is a bug: stop in every build.
#define VERIFY(cond) (static_cast<bool>(cond) ? void(0) : verify_failed(#cond, __FILE__, __LINE__))

enum class ErrorCode {
    Failed,
    NotFound,
    Io,
    InvalidData,
    TimedOut,
    Busy,
    Refused,
    Cancelled,
    Unsupported,
};

// What went wrong: `user_text` is a complete Simplified Chinese sentence that pages and dialogs may
// show; `detail` is English for standard error (syscall, errno, path) and never reaches a page.
struct Error {
    ErrorCode code = ErrorCode::Failed;
    std::string user_text;
    std::string detail;

    static Error make(ErrorCode code, std::string user_text, std::string detail = {})
    {
        return Error { code, std::move(user_text), std::move(detail) };
    }
};

template<typename T> class [[nodiscard]] Result {
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(Error error)
        : m_value(std::move(error))
    {
    }

    bool is_error() const { return std::holds_alternative<Error>(m_value); }
    explicit operator bool() const { return !is_error(); }

    T& value()
    {
        VERIFY(!is_error());
        return std::get<T>(m_value);
    }
    T const& value() const
    {
        VERIFY(!is_error());
        return std::get<T>(m_value);
    }
    Error const& error() const
    {
        VERIFY(is_error());
        return std::get<Error>(m_value);
    }
    T release_value() { return std::move(value()); }
    Error release_error()
    {
        VERIFY(is_error());
        return std::move(std::get<Error>(m_value));
    }

private:
    std::variant<T, Error> m_value;
};

template<> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
    {
    }

    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return !is_error(); }
    Error const& error() const
    {
        VERIFY(is_error());
        return *m_error;
    }
    void release_value() { VERIFY(!is_error()); }
    Error release_error()
    {
        VERIFY(is_error());
        return std::move(*m_error);
    }

private:
    std::optional<Error> m_error;
};

// Propagates an error to the caller; otherwise yields the value (GCC statement expression).
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto _parvel_try_result = (expr);                                                                              \
        if (_parvel_try_result.is_error())                                                                             \
            return _parvel_try_result.release_error();                                                                 \
        _parvel_try_result.release_value();                                                                            \
    })
