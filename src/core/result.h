#pragma once
// A value or a failure message: how the core reports errors at its boundaries.

#include <string>
#include <utility>
#include <variant>

namespace rolvane {

struct Failure {
    std::string message;
};

template <typename T> class Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(Failure failure) : data_(std::move(failure)) {}

    bool ok() const { return std::holds_alternative<T>(data_); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return std::get<T>(data_); }
    T &&value() && { return std::get<T>(std::move(data_)); }
    const T *operator->() const { return &std::get<T>(data_); }
    const std::string &error() const { return std::get<Failure>(data_).message; }

private:
    std::variant<T, Failure> data_;
};

} // namespace rolvane
