#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolvo::graph {

// What failed, and the errno it failed with: the sound server's own, or the one that names our
// reason best (ENODEV: no such sink; EHOSTDOWN: no server to ask).
struct Error {
    int code = EIO; // positive
    std::string operation;

    // The server will not serve us, or will not let us do this.
    bool refused() const noexcept { return code == EACCES || code == EPERM; }

    friend bool operator==(const Error&, const Error&) = default;
};

// A call's value, or what made it fail.
template <typename T = void> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }
    const Error& error() const& { return std::get<1>(state_); }
    // 0 when it succeeded, else the errno.
    int code() const noexcept { return ok() ? 0 : std::get<1>(state_).code; }

private:
    std::variant<T, Error> state_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const Error& error() const& { return *error_; }
    int code() const noexcept { return error_ ? error_->code : 0; }

private:
    std::optional<Error> error_;
};

} // namespace tolvo::graph
